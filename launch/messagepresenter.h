// What the launcher core needs of the shell's alert object: one localized
// message in a modal alert with an OK button.
//
// The shell's shared alert and localization object (app/OrvelHelper) lives
// above the launcher core, so the core cannot name it. Instead that object
// implements this interface and registers itself here when it is created;
// the launcher reaches it through SharedMessagePresenter(), the same single
// shared object the shell's own alerts use.
#pragma once

class MessagePresenter {
  public:
    MessagePresenter() = default;
    virtual ~MessagePresenter() = default;
    MessagePresenter(const MessagePresenter&) = delete;
    MessagePresenter& operator=(const MessagePresenter&) = delete;

    // Shows the localized text of the message id in a modal alert with one OK
    // button; true when the OK button closed it.
    virtual bool DisplayOKAlerttoUserwithMessage(int id) = 0;
};

// Registers the process's alert object (null unregisters). Callable from any
// thread; the object must outlive every later use.
void SetSharedMessagePresenter(MessagePresenter* presenter);

// The registered alert object, or null when none is registered yet.
MessagePresenter* SharedMessagePresenter();
