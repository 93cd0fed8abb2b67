#pragma once

// Every event handler runs inside Guarded: an exception that escapes the handler is shown to
// the user in a message box with its text, and the program goes on.

#include <exception>
#include <utility>

void ShowException(const char *text);

template <class Handler> void Guarded(Handler &&handler) noexcept {
    try {
        std::forward<Handler>(handler)();
    } catch (const std::exception &e) {
        ShowException(e.what());
    } catch (...) {
        ShowException("Unknown error");
    }
}
