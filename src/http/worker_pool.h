// An elastic pool of threads for blocking work: a task starts at once on an idle thread or a new one, so
// one long task never delays another. Threads that stay idle for a while end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace http {

class WorkerPool {
public:
    explicit WorkerPool(std::chrono::seconds idleExit = std::chrono::seconds(30));
    void submit(std::function<void()> task);

private:
    struct State {
        std::mutex m;
        std::condition_variable cv;
        std::deque<std::function<void()>> tasks;
        int idle = 0;
        std::chrono::seconds idleExit;
    };
    static void run(std::shared_ptr<State> s);
    std::shared_ptr<State> state_;
};

}  // namespace http
