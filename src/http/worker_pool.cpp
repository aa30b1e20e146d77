/*
 * Runs queued tasks on detached threads that co-own the queue and its lock, so they may outlive
 * the pool.
 */
#include "http/worker_pool.h"

#include <thread>

namespace http {

WorkerPool::WorkerPool(std::chrono::seconds idleExit) : state_(std::make_shared<State>()) {
    state_->idleExit = idleExit;
}

void WorkerPool::submit(std::function<void()> task) {
    std::unique_lock lock(state_->m);
    state_->tasks.push_back(std::move(task));
    // Unclaimed tasks count against idle threads: with one idle and one task already waiting, 1 >
    // 1 fails and a thread starts.
    if (state_->idle > static_cast<int>(state_->tasks.size()) - 1) {
        state_->cv.notify_one();
        return;
    }
    lock.unlock();
    std::thread(run, state_).detach();
}

void WorkerPool::run(std::shared_ptr<State> s) {
    std::unique_lock lock(s->m);
    for (;;) {
        while (s->tasks.empty()) {
            ++s->idle;
            bool woke = s->cv.wait_for(lock, s->idleExit, [&] { return !s->tasks.empty(); });
            --s->idle;
            if (!woke) return;
        }
        auto task = std::move(s->tasks.front());
        s->tasks.pop_front();
        lock.unlock();
        task();
        // Destroys the captures before relocking, so a destructor that calls submit cannot
        // deadlock.
        task = nullptr;
        lock.lock();
    }
}

}  // namespace http
