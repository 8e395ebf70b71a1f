#include "platform/main_queue.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace mq = tarvo::main_queue;

// Work the main thread ran, in the order it ran it.
struct Journal {
    std::mutex lock;
    std::vector<std::string> entries;

    void Add(const std::string& entry) {
        std::lock_guard<std::mutex> guard(lock);
        entries.push_back(entry);
    }
};

TEST(MainQueue, WorkRunsLaterInOrderOnTheMainThread) {
    Journal journal;
    bool allOnMain = true;
    mq::Post([&] { journal.Add("first"); });
    mq::Post([&] {
        journal.Add("second");
        // Posted from inside the queue: after what is already waiting.
        mq::Post([&] { journal.Add("fourth"); });
    });
    mq::Post([&] { journal.Add("third"); });
    EXPECT_TRUE(journal.entries.empty()) << "Post ran work inline";

    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            EXPECT_FALSE(mq::IsMainThread());
            for (int i = 0; i < 50; ++i) {
                mq::Post([&, t, i] {
                    allOnMain = allOnMain && mq::IsMainThread();
                    journal.Add("t" + std::to_string(t) + "." + std::to_string(i));
                });
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_TRUE(mq::IsMainThread());
    mq::Terminate(7);
    EXPECT_EQ(mq::Run(), 7);

    ASSERT_EQ(journal.entries.size(), 3u + 200u);
    EXPECT_EQ(std::vector<std::string>(journal.entries.begin(), journal.entries.begin() + 3),
              (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_TRUE(allOnMain);
    // Each thread's work in its own order.
    for (int t = 0; t < 4; ++t) {
        int next = 0;
        const std::string prefix = "t" + std::to_string(t) + ".";
        for (const std::string& entry : journal.entries) {
            if (entry.rfind(prefix, 0) == 0) {
                EXPECT_EQ(entry, prefix + std::to_string(next++));
            }
        }
        EXPECT_EQ(next, 50);
    }
    // "fourth" was posted when "second" ran, behind the request to end the
    // loop: it runs in the next one.
    mq::Terminate(8);
    EXPECT_EQ(mq::Run(), 8);
    ASSERT_EQ(journal.entries.size(), 204u);
    EXPECT_EQ(journal.entries.back(), "fourth");
}

TEST(MainQueue, TerminateFromAnotherThreadComesAfterWorkPostedBeforeIt) {
    Journal journal;
    std::thread worker([&] {
        mq::Post([&] { journal.Add("alert"); });
        mq::Terminate(1);
        mq::Post([&] { journal.Add("after terminate"); });
    });
    worker.join();
    EXPECT_EQ(mq::Run(), 1);
    EXPECT_EQ(journal.entries, std::vector<std::string>{"alert"});

    // What was queued behind the request runs in the next loop.
    mq::Terminate(0);
    EXPECT_EQ(mq::Run(), 0);
    EXPECT_EQ(journal.entries, (std::vector<std::string>{"alert", "after terminate"}));
}

TEST(MainQueue, WorkWaitsWhileAModalScopeIsOpen) {
    Journal journal;
    {
        mq::ModalScope modal;
        mq::Post([&] { journal.Add("queued"); });
        // A modal alert iterates the context like this; the queue must not
        // be drained by it.
        for (int i = 0; i < 20; ++i) {
            g_main_context_iteration(nullptr, FALSE);
        }
        {
            mq::ModalScope nested;
            g_main_context_iteration(nullptr, FALSE);
        }
        g_main_context_iteration(nullptr, FALSE);
        EXPECT_TRUE(journal.entries.empty());
    }
    mq::Terminate(0);
    EXPECT_EQ(mq::Run(), 0);
    EXPECT_EQ(journal.entries, std::vector<std::string>{"queued"});
}

TEST(MainQueue, RunRefusesAnotherThread) {
    int status = 0;
    std::thread([&] { status = mq::Run(); }).join();
    EXPECT_EQ(status, -1);
}

}  // namespace
