// Delivery of the engine's notifications: to a message handler when one is set, else to the
// notify window as the registered message.
#include "engine_internal.h"
#include "win/window.h"

namespace vntkrnl {

void Notifier::SetWindow(win::HWND window, const char* message_name) {
  std::lock_guard<std::mutex> lock(mutex_);
  window_ = window;
  message_ =
      (window && message_name && *message_name) ? win::RegisterWindowMessage(message_name) : 0;
}

void Notifier::SetHandler(CBaseClass* handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = handler;
}

intptr_t Notifier::Notify(int code, intptr_t param) {
  win::HWND window;
  win::UINT message;
  CBaseClass* handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    window = window_;
    message = message_;
    handler = handler_;
  }
  if (handler) return handler->OnMessage(code, param);
  if (!window || !message) return 0;
  // Posted: the engine's threads never wait for the program's thread.
  win::PostMessage(window, message, static_cast<win::WPARAM>(code),
                   static_cast<win::LPARAM>(param));
  return 1;
}

intptr_t Notifier::NotifyText(int code, const std::string& text) {
  const char* p;
  {
    // Kept, so a posted text is still there when the program reads it.
    std::lock_guard<std::mutex> lock(mutex_);
    auto kept = std::make_unique<std::string>(text);
    p = kept->c_str();
    if (texts_.size() < kKeptTexts) {
      texts_.push_back(std::move(kept));
    } else {
      texts_[next_text_] = std::move(kept);
      next_text_ = (next_text_ + 1) % kKeptTexts;
    }
  }
  return Notify(code, reinterpret_cast<intptr_t>(p));
}

}  // namespace vntkrnl
