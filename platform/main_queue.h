// The program's main thread and the queue of work handed to it.
//
// The launch flow, every alert and every progress display run on the main
// thread, inside the default GLib main context. Other threads hand work over
// with Post: the work waits in one queue, drained by an idle source of that
// context, and runs later on the main thread in the order it was posted. Post
// never runs the work inline, not even on the main thread, and never waits for
// it, so a caller holding a lock cannot deadlock against the main thread.
//
// While the main thread shows a modal alert or updates a progress display
// (both iterate the main context so the display stays drawn), queued work
// waits: it runs after the alert has closed or the update has returned, still
// in order. ModalScope marks such a stretch.
#pragma once

#include <functional>

namespace tarvo::main_queue {

// Queues work for the main thread. Callable from any thread.
void Post(std::function<void()> work);

// True on the thread that runs main().
bool IsMainThread();

// Ends the loop that Run() is running, with status. The request is queued like
// Post, so work posted before it still runs first. Callable from any thread.
void Terminate(int status);

// Hands the end of the program to the loop that owns it (the application
// object's) instead of Run's: Terminate then calls handler with the status on
// the main thread, after the work posted before it.
void SetTerminateHandler(std::function<void(int)> handler);

// Runs the program's loop (the default main context) until Terminate and
// returns the status given there. Main thread only: elsewhere it logs and
// returns -1 at once.
int Run();

// While one lives on the main thread, queued work does not run. Nests.
class ModalScope {
  public:
    ModalScope();
    ~ModalScope();
    ModalScope(const ModalScope&) = delete;
    ModalScope& operator=(const ModalScope&) = delete;

  private:
    bool m_active;
};

}  // namespace tarvo::main_queue
