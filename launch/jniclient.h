// The host of an embedded Java virtual machine, the second base of the
// launcher core.
//
// Applications that are Java applets are run by the launcher itself: it loads
// a Java runtime's launcher library, creates a virtual machine in this process
// and calls the Java launcher class with the applet's parameters. Finding and
// loading the runtime depends on the platform, so that one step is a pure
// operation the platform launcher supplies. Log module: "Orvel::JNIClient".
#pragma once

#include <jni.h>

class JNIClient {
  public:
    JNIClient() = default;
    virtual ~JNIClient() = default;
    JNIClient(const JNIClient&) = delete;
    JNIClient& operator=(const JNIClient&) = delete;

    // Loads the Java runtime's launcher library and finds its VM creation
    // function: 0 loaded, 1 no usable Java runtime, 2 no Java runtime for this
    // processor architecture.
    virtual int LoadJVMCreateFunc() = 0;

  protected:
    using CreateJavaVMFunc = jint (*)(JavaVM**, void**, void*);

    // The runtime's VM creation function, set by LoadJVMCreateFunc.
    CreateJavaVMFunc m_jniCreateJavaVM = nullptr;
};
