// Our WebView2 declarations against the runtime's published layout: the slot of every method we call and
// every interface identifier. The loader double shares the declarations, so only this test catches a slip in
// them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "reader/native/win32/webview2.h"

namespace {

// The slot of a virtual member function, read from g++'s pointer-to-member form (the vtable offset plus 1).
template <class Member>
std::ptrdiff_t slotOf(Member member) {
    // In the Itanium C++ ABI a pointer to member function is two words. The first one carries the
    // slot; the second, the adjustment of this, is not read but has to be here for the size to
    // match.
    struct ItaniumMemberPointer {
        std::uintptr_t pointer;
        std::ptrdiff_t adjustment;
    };
    // The raw copy below means something only for this layout. A compiler with one-word member
    // pointers, such as MSVC for simple classes, stops here instead of yielding random slots.
    static_assert(sizeof(Member) == sizeof(ItaniumMemberPointer));
    ItaniumMemberPointer raw;
    std::memcpy(&raw, &member, sizeof raw);
    // With 8-byte pointers slot 3 is stored as 3 * 8 + 1 = 25, and 25 % 8 is 1. A failure is
    // recorded but does not end the function, so the number returned after it means nothing.
    EXPECT_EQ(raw.pointer % sizeof(void*), 1u) << "not a virtual member";
    // Continuing the example, (25 - 1) / 8 gives 3. The signed result compares cleanly with the
    // plain int literals in the test.
    return static_cast<std::ptrdiff_t>((raw.pointer - 1) / sizeof(void*));
}

// StringFromGUID2 counts the terminating null in its result: a GUID in braces gives n = 39 and a
// string of 38 characters. It returns 0 on failure, which becomes an empty string and fails the
// comparison. Narrowing each wchar_t loses nothing, as the text is ASCII.
std::string text(const IID& iid) {
    wchar_t buffer[64];
    int n = StringFromGUID2(iid, buffer, 64);
    return std::string(buffer, buffer + (n > 0 ? n - 1 : 0));
}

// COM calls go by slot number, not by name, so a misplaced declaration would still compile and
// then run a different method. Slots 0 to 2 belong to IUnknown, which is why an interface's own
// first method is expected at 3.
TEST(WebView2Layout, MethodsSitInTheRuntimesSlots) {
    EXPECT_EQ(slotOf(&ICoreWebView2Environment::CreateCoreWebView2Controller), 3);
    EXPECT_EQ(slotOf(&ICoreWebView2Controller::put_IsVisible), 4);
    // Slots between the tested ones count as well: without a declaration to fill slot 5, this
    // method would move from 6 to 5.
    EXPECT_EQ(slotOf(&ICoreWebView2Controller::put_Bounds), 6);
    EXPECT_EQ(slotOf(&ICoreWebView2Controller::get_ZoomFactor), 7);
    EXPECT_EQ(slotOf(&ICoreWebView2Controller::put_ZoomFactor), 8);
    EXPECT_EQ(slotOf(&ICoreWebView2Controller::add_ZoomFactorChanged), 9);
    EXPECT_EQ(slotOf(&ICoreWebView2Controller::MoveFocus), 12);
    // Ten slots, 13 to 22, lie between this method and the one above, so a placeholder dropped or
    // doubled among them shows up here.
    EXPECT_EQ(slotOf(&ICoreWebView2Controller::NotifyParentWindowPositionChanged), 23);
    EXPECT_EQ(slotOf(&ICoreWebView2Controller::Close), 24);
    EXPECT_EQ(slotOf(&ICoreWebView2Controller::get_CoreWebView2), 25);
    EXPECT_EQ(slotOf(&ICoreWebView2::get_Settings), 3);
    EXPECT_EQ(slotOf(&ICoreWebView2::Navigate), 5);
    EXPECT_EQ(slotOf(&ICoreWebView2::add_NavigationStarting), 7);
    EXPECT_EQ(slotOf(&ICoreWebView2::add_ProcessFailed), 25);
    EXPECT_EQ(slotOf(&ICoreWebView2::Reload), 31);
    EXPECT_EQ(slotOf(&ICoreWebView2::add_NewWindowRequested), 44);
    EXPECT_EQ(slotOf(&ICoreWebView2NavigationStartingEventArgs::get_Uri), 3);
    EXPECT_EQ(slotOf(&ICoreWebView2NavigationStartingEventArgs::get_IsUserInitiated), 4);
    EXPECT_EQ(slotOf(&ICoreWebView2NavigationStartingEventArgs::put_Cancel), 8);
    EXPECT_EQ(slotOf(&ICoreWebView2NewWindowRequestedEventArgs::get_Uri), 3);
    EXPECT_EQ(slotOf(&ICoreWebView2NewWindowRequestedEventArgs::put_Handled), 6);
    EXPECT_EQ(slotOf(&ICoreWebView2NewWindowRequestedEventArgs::get_IsUserInitiated), 8);
    // For handlers the direction is reversed: the runtime calls Invoke through this slot on an
    // object that the host supplies.
    EXPECT_EQ(slotOf(&ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler::Invoke), 3);
    EXPECT_EQ(slotOf(&ICoreWebView2CreateCoreWebView2ControllerCompletedHandler::Invoke), 3);
    EXPECT_EQ(slotOf(&ICoreWebView2NavigationStartingEventHandler::Invoke), 3);
    EXPECT_EQ(slotOf(&ICoreWebView2NewWindowRequestedEventHandler::Invoke), 3);
    EXPECT_EQ(slotOf(&ICoreWebView2Settings::put_AreDevToolsEnabled), 12);
    EXPECT_EQ(slotOf(&ICoreWebView2ProcessFailedEventHandler::Invoke), 3);
    EXPECT_EQ(slotOf(&ICoreWebView2ZoomFactorChangedEventHandler::Invoke), 3);
    EXPECT_EQ(slotOf(&ICoreWebView2ProcessFailedEventArgs::get_ProcessFailedKind), 3);
    // The runtime writes the token through a pointer, so a smaller type here would let it write
    // past the caller's variable.
    EXPECT_EQ(sizeof(EventRegistrationToken), 8u);
    EXPECT_EQ(sizeof(COREWEBVIEW2_MOVE_FOCUS_REASON), 4u);
    EXPECT_EQ(sizeof(COREWEBVIEW2_PROCESS_FAILED_KIND), 4u);
    EXPECT_EQ(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED, 0);
    EXPECT_EQ(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED, 1);
    // The highest value tested; where enumerators take their numbers from their order, one lost
    // after 1 would shift it.
    EXPECT_EQ(COREWEBVIEW2_PROCESS_FAILED_KIND_UNKNOWN_PROCESS_EXITED, 9);
}

// Identifiers are compared as text so that a mismatch prints both in readable form.
// StringFromGUID2 writes braces and upper-case hex digits, so the expected strings must be spelled
// the same way.
TEST(WebView2Layout, InterfaceIdentifiersAreTheReleaseRuntimes) {
    EXPECT_EQ(text(IID_ICoreWebView2Environment), "{B96D755E-0319-4E92-A296-23436F46A1FC}");
    EXPECT_EQ(text(IID_ICoreWebView2Controller), "{4D00C0D1-9434-4EB6-8078-8697A560334F}");
    EXPECT_EQ(text(IID_ICoreWebView2), "{76ECEACB-0462-4D94-AC83-423A6793775E}");
    EXPECT_EQ(text(IID_ICoreWebView2NavigationStartingEventArgs), "{5B495469-E119-438A-9B18-7604F25F2E49}");
    EXPECT_EQ(text(IID_ICoreWebView2NewWindowRequestedEventArgs), "{34ACB11C-FC37-4418-9132-F9C21D1EAFB9}");
    EXPECT_EQ(text(IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler),
              "{4E8A3389-C9D8-4BD2-B6B5-124FEE6CC14D}");
    EXPECT_EQ(text(IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler),
              "{6C4819F3-C9B7-4260-8127-C9F5BDE7F68C}");
    EXPECT_EQ(text(IID_ICoreWebView2NavigationStartingEventHandler), "{9ADBE429-F36D-432B-9DDC-F8881FBD76E3}");
    EXPECT_EQ(text(IID_ICoreWebView2NewWindowRequestedEventHandler), "{D4C185FE-C81C-4989-97AF-2D3FA7AB5651}");
    EXPECT_EQ(text(IID_ICoreWebView2Settings), "{E562E4F0-D7FA-43AC-8D71-C05150499F00}");
    EXPECT_EQ(text(IID_ICoreWebView2ProcessFailedEventArgs), "{8155A9A4-1474-4A86-8CAE-151B0FA6B8CA}");
    EXPECT_EQ(text(IID_ICoreWebView2ProcessFailedEventHandler), "{79E0AEA4-990B-42D9-AA1D-0FCC2E5BC7F1}");
    EXPECT_EQ(text(IID_ICoreWebView2ZoomFactorChangedEventHandler), "{B52D71D6-C4DF-4543-A90C-64A3E60F38CB}");
}

}  // namespace
