#include <windows.h>

#include <utility>
#include <vector>

#include "platform/platform.h"

namespace platform {
namespace {

using EndNotices = std::vector<std::pair<void (*)(void*), void*>>;

// One fiber-local slot holds each thread's notices; the system calls its callback at thread exit, with
// the thread's value, on its own (thread-local objects with destructors are not to be trusted there).
DWORD noticeSlot() {
    static const DWORD slot = ::FlsAlloc([](void* list) {
        if (list == nullptr) return;
        auto* notices = static_cast<EndNotices*>(list);
        for (auto& [notice, value] : *notices) notice(value);
        delete notices;
    });
    return slot;
}

}  // namespace

void atThreadEnd(void (*notice)(void* value), void* value) {
    const DWORD slot = noticeSlot();
    if (slot == FLS_OUT_OF_INDEXES) return;
    auto* notices = static_cast<EndNotices*>(::FlsGetValue(slot));
    if (notices == nullptr) {
        notices = new EndNotices;
        if (!::FlsSetValue(slot, notices)) {
            delete notices;
            return;
        }
    }
    notices->emplace_back(notice, value);
}

}  // namespace platform
