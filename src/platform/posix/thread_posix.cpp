#include <utility>
#include <vector>

#include "platform/platform.h"

namespace platform {
namespace {

// The calling thread's notices, run when its thread-local objects are destroyed.
struct EndNotices {
    std::vector<std::pair<void (*)(void*), void*>> notices;
    ~EndNotices() {
        for (auto& [notice, value] : notices) notice(value);
    }
};

}  // namespace

void atThreadEnd(void (*notice)(void* value), void* value) {
    thread_local EndNotices ends;
    ends.notices.emplace_back(notice, value);
}

}  // namespace platform
