// The host of an embedded Java virtual machine, the second base of the
// launcher core.
//
// Applications that are Java applets are run by the launcher itself: it loads
// a Java runtime's VM library, creates a virtual machine in this process and
// calls the Java launcher class with the applet's parameters. Finding and
// loading the runtime depends on the platform, so that one step is a pure
// operation the platform launcher supplies. Only the applet's start-up thread
// uses a JNIClient once the VM exists. Log module: "Orvel::JNIClient".
#pragma once

#include <jni.h>

#include <cstdint>

#include "foundation/dshash.h"
#include "foundation/str.h"

class JNIClient {
  public:
    JNIClient() = default;
    // Releases the Java objects and destroys the VM, which first waits for
    // the applet's own (non-daemon) threads.
    virtual ~JNIClient();
    JNIClient(const JNIClient&) = delete;
    JNIClient& operator=(const JNIClient&) = delete;

    // Loads the Java runtime's VM library and finds its VM creation
    // function: 0 loaded, 1 no usable Java runtime, 2 no Java runtime for this
    // processor architecture.
    virtual int LoadJVMCreateFunc() = 0;

    // Creates the VM with classPathOption as its only option. noJre or
    // noJreForArch tell why no runtime could be loaded.
    bool CreateJVMInstance(const DSStr& classPathOption, bool& noJre, bool& noJreForArch);
    // The Java launcher class, its entry point and the HashMap it is given.
    bool LoadJVMEnvironmentObjects();
    // A Java array for count applet paths.
    bool InitializeAppletPaths(int count);
    bool AddDownloadedAppletPath(const DSStr& path);
    // Copies every entry of params into the HashMap. Always true.
    bool ConvertHashToJavaHashMap(DSHash* params);
    // Calls the Java launcher's entry point and returns its result; blocks
    // for as long as the applet's launch runs.
    int InvokeTarvoAppletLauncher(DSHash* params, const DSStr& dsid, const DSStr& dsdid,
                                  const DSStr& className, const DSStr& logDir,
                                  const DSStr& resourceDir, const DSStr& installPath);
    // The pending Java exception's text into out, and the exception cleared.
    void JavaExceptionToString(DSStr& out);

    // What runs when the VM gives up while it is being created: a VM that
    // cannot start ends the whole process from inside the creation call, so
    // the VM is handed an abort hook that logs the failure, runs handler (which
    // must tell the user and have the process ended) and then never returns.
    // Outside the creation call the hook stands aside.
    using CreationAbortHandler = void (*)();
    static void SetCreationAbortHandler(CreationAbortHandler handler);

  protected:
    using CreateJavaVMFunc = jint (*)(JavaVM**, void**, void*);

    CreateJavaVMFunc m_jniCreateJavaVM = nullptr;  // set by LoadJVMCreateFunc
    jclass m_launcherClass = nullptr;
    jclass m_hashMapClass = nullptr;
    jmethodID m_invokeMethod = nullptr;
    jmethodID m_hashMapInit = nullptr;
    jmethodID m_hashMapPut = nullptr;
    jmethodID m_hashMapClear = nullptr;
    jmethodID m_jniMethodToString = nullptr;
    jobject m_hashMap = nullptr;
    jobjectArray m_appletPaths = nullptr;
    int32_t m_nextAppletPath = 0;
    JNIEnv* m_env = nullptr;
    JavaVM* m_jvm = nullptr;
};
