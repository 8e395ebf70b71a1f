#include "platform/js_engine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "duktape.h"

namespace tarvo::js {

namespace {

struct Heap {
    Clock::time_point deadline;
    std::size_t used = 0;
    std::size_t cap = 0;
    bool timedOut = false;
    bool outOfMemory = false;
    const PromptFn* prompt = nullptr;
    std::string answer;  // the last prompt's answer, while it is pushed
};

// Every block carries its size in front so the heap's total is exact.
constexpr std::size_t kHeader = alignof(std::max_align_t);

// Past the deadline nothing more is allocated: a script that spends its
// time in a few costly instructions (joining ever longer strings) then fails
// at once, and the engine's instruction-counting timeout check comes round
// soon.
bool PastDeadline(Heap* heap) {
    if (!heap->timedOut && Clock::now() >= heap->deadline) {
        heap->timedOut = true;
    }
    return heap->timedOut;
}

void* Allocate(void* udata, duk_size_t size) {
    auto* heap = static_cast<Heap*>(udata);
    if (PastDeadline(heap)) {
        return nullptr;
    }
    if (size > heap->cap - heap->used) {
        heap->outOfMemory = true;
        return nullptr;
    }
    auto* block = static_cast<unsigned char*>(std::malloc(size + kHeader));
    if (block == nullptr) {
        return nullptr;
    }
    std::memcpy(block, &size, sizeof size);
    heap->used += size;
    return block + kHeader;
}

void Free(void* udata, void* ptr) {
    if (ptr == nullptr) {
        return;
    }
    auto* heap = static_cast<Heap*>(udata);
    unsigned char* block = static_cast<unsigned char*>(ptr) - kHeader;
    std::size_t size = 0;
    std::memcpy(&size, block, sizeof size);
    heap->used -= size;
    std::free(block);
}

void* Reallocate(void* udata, void* ptr, duk_size_t size) {
    if (ptr == nullptr) {
        return Allocate(udata, size);
    }
    if (size == 0) {
        Free(udata, ptr);
        return nullptr;
    }
    auto* heap = static_cast<Heap*>(udata);
    unsigned char* block = static_cast<unsigned char*>(ptr) - kHeader;
    std::size_t old = 0;
    std::memcpy(&old, block, sizeof old);
    if (size > old && PastDeadline(heap)) {
        return nullptr;
    }
    if (size > old && size - old > heap->cap - heap->used) {
        heap->outOfMemory = true;
        return nullptr;
    }
    auto* grown = static_cast<unsigned char*>(std::realloc(block, size + kHeader));
    if (grown == nullptr) {
        return nullptr;
    }
    std::memcpy(grown, &size, sizeof size);
    heap->used = heap->used - old + size;
    return grown + kHeader;
}

// Reached only by an error outside every protected call, which this file
// never makes; Duktape's state is unusable then.
void Fatal(void*, const char* message) {
    std::fprintf(stderr, "JavaScript engine: fatal error: %s\n", message ? message : "?");
    std::abort();
}

Heap* HeapOf(duk_context* ctx) {
    duk_memory_functions functions;
    duk_get_memory_functions(ctx, &functions);
    return static_cast<Heap*>(functions.udata);
}

// An engine error unwinds with longjmp, past any C++ destructor: the answer
// is kept in the heap's record, not in a local object, while it is pushed.
bool AskPrompt(Heap* heap, const char* text, duk_size_t length) {
    try {
        std::optional<std::string> answer =
            (*heap->prompt)(std::string(text, length), heap->deadline);
        if (!answer) {
            return false;
        }
        heap->answer = std::move(*answer);
        return true;
    } catch (...) {
        return false;
    }
}

duk_ret_t Prompt(duk_context* ctx) {
    Heap* heap = HeapOf(ctx);
    duk_size_t length = 0;
    const char* text = duk_safe_to_lstring(ctx, 0, &length);
    if (!AskPrompt(heap, text, length)) {
        return 0;  // undefined
    }
    duk_push_lstring(ctx, heap->answer.data(), heap->answer.size());
    return 1;
}

duk_ret_t ToStringSafely(duk_context* ctx, void*) {
    duk_to_string(ctx, -1);
    return 1;
}

std::string ErrorText(duk_context* ctx) {
    duk_size_t length = 0;
    const char* text = duk_safe_to_lstring(ctx, -1, &length);
    return std::string(text, length);
}

void AppendUnicodeEscape(std::string& out, unsigned cp) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "\\u%04X", cp);
    out += buffer;
}

}  // namespace

std::string QuoteLiteral(std::string_view text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b == '"' || b == '\\') {
            out += '\\';
            out += static_cast<char>(b);
        } else if (b < 0x20 || b == 0x7F) {
            AppendUnicodeEscape(out, b);
        } else if (b == 0xE2 && i + 2 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            // U+2028 and U+2029 end a line inside a literal in older engines.
            AppendUnicodeEscape(out,
                                static_cast<unsigned char>(text[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
            i += 2;
        } else {
            out += static_cast<char>(b);
        }
    }
    out += '"';
    return out;
}

Result Evaluate(std::string_view script, const PromptFn& prompt, const Limits& limits) {
    Result result;
    Heap heap;
    heap.deadline = Clock::now() + limits.wall;
    heap.cap = limits.heapBytes;
    heap.prompt = &prompt;
    duk_context* ctx = duk_create_heap(Allocate, Reallocate, Free, &heap, Fatal);
    if (ctx == nullptr) {
        result.error = "the engine could not start";
        return result;
    }
    duk_push_c_function(ctx, Prompt, 1);
    duk_put_global_string(ctx, "prompt");

    int rc = duk_peval_lstring(ctx, script.data(), script.size());
    if (rc == 0) {
        if (duk_is_string(ctx, -1)) {
            result.ok = result.hasValue = true;
        } else if (duk_is_null_or_undefined(ctx, -1)) {
            result.ok = true;
        } else {
            // A script's own toString may loop or throw: converted inside
            // the same limits.
            rc = duk_safe_call(ctx, ToStringSafely, nullptr, 1, 1);
            result.ok = result.hasValue = rc == 0;
        }
    }
    if (result.hasValue) {
        duk_size_t length = 0;
        const char* text = duk_get_lstring(ctx, -1, &length);
        result.value.assign(text, length);
    } else if (!result.ok) {
        result.error = heap.timedOut      ? "the time limit was reached"
                       : heap.outOfMemory ? "the memory limit was reached"
                                          : ErrorText(ctx);
    }
    duk_destroy_heap(ctx);
    return result;
}

}  // namespace tarvo::js

// Called by the engine between instructions: true ends the evaluation.
extern "C" int tarvo_js_exec_timeout(void* udata) {
    auto* heap = static_cast<tarvo::js::Heap*>(udata);
    if (heap == nullptr) {
        return 0;
    }
    if (!heap->timedOut && tarvo::js::Clock::now() >= heap->deadline) {
        heap->timedOut = true;
    }
    return heap->timedOut ? 1 : 0;
}
