#include "platform/main_queue.h"

#include <glib.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "foundation/dslog.h"

namespace tarvo::main_queue {

namespace {

constexpr const char* kModule = "main_queue";

// The queue outlives static destruction: a thread may still post while the
// program is exiting.
struct Queue {
    std::mutex lock;
    std::deque<std::function<void()>> work;
};

Queue& TheQueue() {
    static Queue* queue = new Queue;
    return *queue;
}

// Modal stretches on the main thread; read by the source on the main thread
// only, atomic so that a stray reader elsewhere is still well defined.
std::atomic<int> g_holds{0};

// The loop Run() is running, and the status Terminate asked for. Main thread.
GMainLoop* g_loop = nullptr;
std::function<void(int)> g_terminateHandler;
std::optional<int> g_exitStatus;

bool HasWork() {
    Queue& queue = TheQueue();
    std::lock_guard<std::mutex> guard(queue.lock);
    return !queue.work.empty();
}

bool Ready() {
    return g_holds.load() == 0 && HasWork();
}

gboolean Prepare(GSource*, gint* timeout) {
    *timeout = -1;
    return Ready();
}

gboolean Check(GSource*) {
    return Ready();
}

// One item per dispatch: the display gets redrawn between items, and an item
// that opens a modal alert holds back the ones after it.
gboolean Dispatch(GSource*, GSourceFunc, gpointer) {
    std::function<void()> next;
    {
        Queue& queue = TheQueue();
        std::lock_guard<std::mutex> guard(queue.lock);
        if (queue.work.empty()) {
            return G_SOURCE_CONTINUE;
        }
        next = std::move(queue.work.front());
        queue.work.pop_front();
    }
    next();
    return G_SOURCE_CONTINUE;
}

GSourceFuncs g_funcs = {Prepare, Check, Dispatch, nullptr, nullptr, nullptr};

// The idle source that drains the queue, attached once to the default context.
void AttachSource() {
    static std::once_flag once;
    std::call_once(once, [] {
        GSource* source = g_source_new(&g_funcs, sizeof(GSource));
        g_source_set_priority(source, G_PRIORITY_DEFAULT_IDLE);
        g_source_set_name(source, "tarvo main queue");
        g_source_attach(source, nullptr);
        g_source_unref(source);  // the context keeps it
    });
}

}  // namespace

void Post(std::function<void()> work) {
    if (!work) {
        return;
    }
    AttachSource();
    {
        Queue& queue = TheQueue();
        std::lock_guard<std::mutex> guard(queue.lock);
        queue.work.push_back(std::move(work));
    }
    // A main thread asleep in poll() looks at the queue again.
    g_main_context_wakeup(nullptr);
}

bool IsMainThread() {
    return gettid() == getpid();
}

void SetTerminateHandler(std::function<void(int)> handler) {
    g_terminateHandler = std::move(handler);
}

void Terminate(int status) {
    Post([status] {
        if (g_terminateHandler) {
            g_terminateHandler(status);
            return;
        }
        g_exitStatus = status;
        if (g_loop != nullptr) {
            g_main_loop_quit(g_loop);
        }
    });
}

int Run() {
    if (!IsMainThread()) {
        DSLOG(DSLOG_ERROR, kModule, "The main loop can only run on the main thread");
        return -1;
    }
    AttachSource();
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    GMainLoop* outer = std::exchange(g_loop, loop);
    while (!g_exitStatus.has_value()) {
        g_main_loop_run(loop);
    }
    g_loop = outer;
    g_main_loop_unref(loop);
    const int status = *g_exitStatus;
    g_exitStatus.reset();
    return status;
}

ModalScope::ModalScope() : m_active(IsMainThread()) {
    if (m_active) {
        ++g_holds;
    }
}

ModalScope::~ModalScope() {
    if (m_active && --g_holds == 0 && HasWork()) {
        g_main_context_wakeup(nullptr);
    }
}

}  // namespace tarvo::main_queue
