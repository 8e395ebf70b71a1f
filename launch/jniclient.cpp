/*
 * Runs an embedded Java VM. CreateJVMInstance loads the creation function and starts the VM with a
 * class path and an abort hook. LoadJVMEnvironmentObjects then resolves the launcher class, its
 * static entry method and the HashMap methods. AddDownloadedAppletPath fills the String array that
 * InitializeAppletPaths creates. InvokeTarvoAppletLauncher copies a DSHash's string pairs into the
 * member HashMap and calls the entry point with them, the array and six strings. Each failure goes
 * through JavaExceptionToString, which clears the pending exception so later JNI calls can run.
 * The destructor drops the held references and destroys the VM.
 */
#include "launch/jniclient.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "foundation/dslog.h"
#include "launch/jnitext.h"

namespace {

constexpr const char* kModule = "Orvel::JNIClient";

constexpr const char* kLauncherClass = "TarvoJavaLauncher/TarvoJavaLauncher";
constexpr const char* kInvokeMethod = "invokeTarvoApplet";
// An int, three Strings, a String[], a HashMap and three more Strings, returning int. This is the
// same order as the arguments of the CallStaticIntMethod call below.
constexpr const char* kInvokeSignature =
    "(ILjava/lang/String;Ljava/lang/String;Ljava/lang/String;[Ljava/lang/String;"
    "Ljava/util/HashMap;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)I";
// Passed to the HashMap(int) constructor as the initial capacity.
constexpr jint kHashMapCapacity = 50;

// True only while the create call runs, so the hook acts only during creation.
std::atomic<bool> g_creatingVM{false};
// Atomic, so the hook reads it without a lock on whatever thread the VM calls it from.
std::atomic<JNIClient::CreationAbortHandler> g_abortHandler{nullptr};

// The VM's "abort" hook. Without it a VM that fails while starting ends the
// process with status 1 and the user learns nothing; with it, the failure is
// reported like any other and the process ends after the alert. The thread
// stays here: returning would let the VM end the process at once.
extern "C" void JNICALL CreationAbortHook() {
    if (!g_creatingVM.load()) {
        return;  // a running VM aborts as it always does
    }
    DSLOG(DSLOG_ERROR, kModule, "Invocation of CreateJavaVM failed with error code %d", JNI_ERR);
    // With no handler set, the failure is only logged before the thread parks.
    if (JNIClient::CreationAbortHandler handler = g_abortHandler.load()) {
        handler();
    }
    for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(1));
    }
}

}  // namespace

// May be called at any time; the hook loads the current value when it runs.
void JNIClient::SetCreationAbortHandler(CreationAbortHandler handler) {
    g_abortHandler.store(handler);
}

JNIClient::~JNIClient() {
    DSLOG(DSLOG_VERBOSE, kModule, "JNIClient destructor %s", "~JNIClient");
    // A null env means the VM was never created or its creation failed, so there is nothing to
    // release or destroy.
    if (m_env == nullptr) {
        return;
    }
    // The applet path array's elements were released as they were stored.
    for (jobject ref :
         {static_cast<jobject>(m_hashMapClass), m_hashMap, static_cast<jobject>(m_launcherClass),
          static_cast<jobject>(m_appletPaths)}) {
        if (ref != nullptr) {
            m_env->DeleteLocalRef(ref);
        }
    }
    DSLOG(DSLOG_INFO, kModule, "JNIClient about to destroy Java VM instance.");
    // Returns once the applet's own (non-daemon) threads have ended.
    m_jvm->DestroyJavaVM();
    DSLOG(DSLOG_INFO, kModule, "JNIClient exiting post DestroyJavaVM.");
    m_jvm = nullptr;
    m_env = nullptr;
}

bool JNIClient::CreateJVMInstance(const DSStr& classPathOption, bool& noJre, bool& noJreForArch) {
    DSLOG(DSLOG_VERBOSE, kModule, "Creating JVM instance  %s", "CreateJVMInstance");
    // Returns 0 on success, 2 when no runtime suits this architecture, and any other value when no
    // runtime is found at all.
    const int loaded = LoadJVMCreateFunc();
    if (loaded != 0) {
        DSLOG(DSLOG_ERROR, kModule, "LoadJVMCreateFunc failed to initialize JVM function");
        noJreForArch = loaded == 2;
        noJre = !noJreForArch;
        return false;
    }
    noJre = false;
    noJreForArch = false;
    DSLOG(DSLOG_VERBOSE, kModule, "Invoking CreateJavaVM with ClassPath %s",
          classPathOption.c_str());

    // The class path is the one real option; "abort" only lets a VM that
    // fails while starting report back instead of ending the process.
    JavaVMOption options[2] = {};
    // JavaVMOption takes a non-const char*. The options point at the strings instead of copying
    // them, and classPathOption outlives the create call.
    options[0].optionString = const_cast<char*>(classPathOption.c_str());
    options[1].optionString = const_cast<char*>("abort");
    // The "abort" option carries the hook's address in extraInfo.
    options[1].extraInfo = reinterpret_cast<void*>(&CreationAbortHook);
    JavaVMInitArgs args{};
    args.version = JNI_VERSION_1_4;
    args.nOptions = 2;
    args.options = options;
    // JNI_FALSE makes the VM reject an option it does not know instead of skipping it.
    args.ignoreUnrecognized = JNI_FALSE;

    JavaVM* vm = nullptr;
    JNIEnv* env = nullptr;
    // The flag is set only around the call, so an abort of a running VM is left to the VM.
    g_creatingVM.store(true);
    const jint result = m_jniCreateJavaVM(&vm, reinterpret_cast<void**>(&env), &args);
    g_creatingVM.store(false);
    if (result != JNI_OK) {
        m_jvm = nullptr;
        m_env = nullptr;
        DSLOG(DSLOG_ERROR, kModule, "Invocation of CreateJavaVM failed with error code %d",
              static_cast<int>(result));
        return false;
    }
    m_jvm = vm;
    m_env = env;
    DSLOG(DSLOG_VERBOSE, kModule, "Invocation of CreateJavaVM succeeded");
    // Even when the VM starts, a missing class or method fails the whole call. m_jvm stays set, so
    // the destructor still destroys the VM.
    return LoadJVMEnvironmentObjects();
}

bool JNIClient::LoadJVMEnvironmentObjects() {
    DSLOG(DSLOG_VERBOSE, kModule, "Entered function %s ", "LoadJVMEnvironmentObjects");
    if (m_env == nullptr) {
        DSLOG(DSLOG_ERROR, kModule, "Loading of JVM objects failed. %s ", "no Java VM");
        return false;
    }
    DSStr why;
    // Resolved first because JavaExceptionToString needs toString to describe any later failure
    // here.
    if (jclass object = m_env->FindClass("java/lang/Object")) {
        m_jniMethodToString = m_env->GetMethodID(object, "toString", "()Ljava/lang/String;");
        m_env->DeleteLocalRef(object);
    }
    // Clears any exception left by FindClass or GetMethodID before the next lookups.
    JavaExceptionToString(why);

    m_launcherClass = m_env->FindClass(kLauncherClass);
    if (m_launcherClass == nullptr) {
        JavaExceptionToString(why);
        DSLOG(DSLOG_ERROR, kModule, "Loading of Tarvo Secure Java Launcher class failed. %s ",
              why.c_str());
    } else {
        // Method IDs need no release. m_launcherClass is a local reference, freed in the
        // destructor.
        m_invokeMethod = m_env->GetStaticMethodID(m_launcherClass, kInvokeMethod, kInvokeSignature);
        if (m_invokeMethod == nullptr) {
            JavaExceptionToString(why);
            DSLOG(DSLOG_ERROR, kModule,
                  "Loading of Tarvo Secure Java Launcher invokeTarvoApplet method failed. %s  ",
                  why.c_str());
        } else {
            DSLOG(DSLOG_INFO, kModule,
                  "Loading of Tarvo Secure Java Launcher invokeTarvoApplet method succeeded.");
        }
    }

    m_hashMapClass = m_env->FindClass("java/util/HashMap");
    if (m_hashMapClass == nullptr) {
        JavaExceptionToString(why);
        DSLOG(DSLOG_ERROR, kModule, "Loading of java HashMap failed with error code %s ",
              why.c_str());
    } else {
        m_hashMapInit = m_env->GetMethodID(m_hashMapClass, "<init>", "(I)V");
        m_hashMapPut = m_env->GetMethodID(
            m_hashMapClass, "put", "(Ljava/lang/Object;Ljava/lang/Object;)Ljava/lang/Object;");
        m_hashMapClear = m_env->GetMethodID(m_hashMapClass, "clear", "()V");
        if (m_hashMapInit != nullptr) {
            // Created only when the int constructor was found, with the initial capacity
            // kHashMapCapacity.
            m_hashMap = m_env->NewObject(m_hashMapClass, m_hashMapInit, kHashMapCapacity);
        }
    }
    // Without the launcher class or its entry point there is nothing to
    // call: that is a failure too, not only a log line.
    if (m_launcherClass == nullptr || m_invokeMethod == nullptr || m_hashMapInit == nullptr ||
        m_hashMapPut == nullptr || m_hashMapClear == nullptr || m_hashMap == nullptr ||
        m_jniMethodToString == nullptr) {
        JavaExceptionToString(why);
        DSLOG(DSLOG_ERROR, kModule, "Loading of JVM objects failed. %s ", why.c_str());
        return false;
    }
    DSLOG(DSLOG_INFO, kModule, "Loading of JVM objects succeeded.");
    return true;
}

bool JNIClient::InitializeAppletPaths(int count) {
    // Without an env there is no class, no array, and the call fails.
    jclass stringClass = m_env != nullptr ? m_env->FindClass("java/lang/String") : nullptr;
    // A negative count creates no array. The class reference is released either way.
    if (stringClass != nullptr && count >= 0) {
        m_appletPaths = m_env->NewObjectArray(count, stringClass, nullptr);
    }
    if (stringClass != nullptr) {
        m_env->DeleteLocalRef(stringClass);
    }
    if (m_appletPaths == nullptr) {
        DSStr why;
        JavaExceptionToString(why);
        DSLOG(DSLOG_ERROR, kModule, "InitializeAppletPaths method failed.  ");
        return false;
    }
    return true;
}

bool JNIClient::AddDownloadedAppletPath(const DSStr& path) {
    if (m_env == nullptr || m_appletPaths == nullptr) {
        DSLOG(DSLOG_ERROR, kModule, "AddDownloadedAppletPath has no applet path array");
        return false;
    }
    const jsize size = m_env->GetArrayLength(m_appletPaths);
    // m_nextAppletPath is the next free slot: an array of size 2 takes two paths and refuses a
    // third.
    if (m_nextAppletPath >= size) {
        DSLOG(DSLOG_ERROR, kModule,
              "AddDownloadedAppletPath cannot add applet path to array as its full, size= %d.",
              static_cast<int>(size));
        return false;
    }
    jstring text = tarvo::jnitext::NewJavaString(m_env, path.c_str());
    if (text != nullptr) {
        // The array keeps its own reference to the element, so the local one is released at once.
        m_env->SetObjectArrayElement(m_appletPaths, m_nextAppletPath, text);
        m_env->DeleteLocalRef(text);
    }
    // ExceptionCheck catches a failed store. The slot index advances only on success, so the next
    // path reuses the slot.
    if (text == nullptr || m_env->ExceptionCheck()) {
        DSStr why;
        JavaExceptionToString(why);
        DSLOG(DSLOG_ERROR, kModule, "AddDownloadedAppletPath failed to store %s", path.c_str());
        return false;
    }
    ++m_nextAppletPath;
    return true;
}

bool JNIClient::ConvertHashToJavaHashMap(DSHash* params) {
    // Always returns true; missing inputs mean nothing is copied.
    if (params == nullptr || m_env == nullptr || m_hashMap == nullptr) {
        return true;
    }
    for (DSHashItem* item = params->getFirst(); item != nullptr; item = params->getNext(item)) {
        // Only items with character keys are copied; others are skipped.
        if (!DSHash::isKeyChar(item)) {
            continue;
        }
        const char* value = static_cast<const char*>(DSHash::getValue(item));
        jstring key = tarvo::jnitext::NewJavaString(m_env, DSHash::getCharKey(item));
        // A null value is sent as an empty string.
        jstring text = tarvo::jnitext::NewJavaString(m_env, value != nullptr ? value : "");
        if (key != nullptr && text != nullptr) {
            // put returns the value a duplicate key replaced; that local reference is released.
            jobject old = m_env->CallObjectMethod(m_hashMap, m_hashMapPut, key, text);
            if (old != nullptr) {
                m_env->DeleteLocalRef(old);
            }
        }
        // A failed pair is logged and its exception cleared, so the loop goes on to the next item.
        if (m_env->ExceptionCheck()) {
            DSStr why;
            JavaExceptionToString(why);
            DSLOG(DSLOG_ERROR, kModule, "Could not pass the parameter %s to Java",
                  DSHash::getCharKey(item));
        }
        for (jstring ref : {key, text}) {
            if (ref != nullptr) {
                m_env->DeleteLocalRef(ref);
            }
        }
    }
    return true;
}

int JNIClient::InvokeTarvoAppletLauncher(DSHash* params, const DSStr& dsid, const DSStr& dsdid,
                                         const DSStr& className, const DSStr& logDir,
                                         const DSStr& resourceDir, const DSStr& installPath) {
    DSLOG(DSLOG_VERBOSE, kModule, "Entered function %s ", "InvokeTarvoAppletLauncher");
    // The same -1 a failed call returns.
    if (m_env == nullptr || m_launcherClass == nullptr || m_invokeMethod == nullptr) {
        DSLOG(DSLOG_ERROR, kModule,
              "Invocation of  Tarvo Secure Java Launcher invokeTarvoApplet "
              "method failed with code %s",
              "no Java VM");
        return -1;
    }
    jstring texts[6] = {};
    const DSStr* sources[6] = {&dsid, &dsdid, &className, &logDir, &resourceDir, &installPath};
    bool made = true;
    // Stops at the first failed conversion. The remaining entries stay null and are skipped at
    // cleanup.
    for (int i = 0; i < 6 && made; ++i) {
        texts[i] = tarvo::jnitext::NewJavaString(m_env, sources[i]->c_str());
        made = texts[i] != nullptr;
    }
    int result = -1;
    DSStr why;
    if (made) {
        ConvertHashToJavaHashMap(params);
        // The leading int argument is always 0.
        result = m_env->CallStaticIntMethod(m_launcherClass, m_invokeMethod, static_cast<jint>(0),
                                            texts[0], texts[1], texts[2], m_appletPaths, m_hashMap,
                                            texts[3], texts[4], texts[5]);
    }
    if (m_env->ExceptionCheck()) {
        // An exception out of the entry point is a failure, whatever the
        // (meaningless) value the call returned.
        JavaExceptionToString(why);
        result = -1;
    }
    // Only 1 counts as success. Any other value, 0 included, is logged as a failure but returned
    // unchanged.
    if (result == 1) {
        DSLOG(DSLOG_INFO, kModule,
              "Invocation of  Tarvo Secure Java Launcher invokeTarvoApplet method succeeded.");
    } else {
        DSLOG(DSLOG_ERROR, kModule,
              "Invocation of  Tarvo Secure Java Launcher invokeTarvoApplet method failed with code "
              "%s",
              why.c_str());
    }
    // Freed on every outcome. Entries that were never made are null and skipped.
    for (jstring text : texts) {
        if (text != nullptr) {
            m_env->DeleteLocalRef(text);
        }
    }
    DSLOG(DSLOG_VERBOSE, kModule, "Leaving function %s ", "InvokeTarvoAppletLauncher");
    return result;
}

void JNIClient::JavaExceptionToString(DSStr& out) {
    if (m_env == nullptr) {
        return;
    }
    // Without toString the exception cannot be described, so out is emptied.
    if (m_jniMethodToString == nullptr) {
        DSLOG(DSLOG_ERROR, kModule, "m_jniMethodToString is nil");
        out.reset();
        // A pending exception would make every further JNI call unsafe.
        m_env->ExceptionClear();
        return;
    }
    if (!m_env->ExceptionCheck()) {
        return;
    }
    // ExceptionOccurred returns a local reference to the throwable, released at the end.
    jthrowable exception = m_env->ExceptionOccurred();
    // No JNI call but a few may run with an exception pending: clear it
    // before asking it for its text.
    m_env->ExceptionClear();
    jstring text = static_cast<jstring>(m_env->CallObjectMethod(exception, m_jniMethodToString));
    if (m_env->ExceptionCheck()) {
        m_env->ExceptionClear();  // toString threw in turn: the text stays empty
        text = nullptr;
    }
    const std::string message = tarvo::jnitext::ToUtf8(m_env, text);
    DSLOG(DSLOG_ERROR, kModule, "jException occured with error %s", message.c_str());
    // Replaces whatever out held before.
    out = message.c_str();
    if (text != nullptr) {
        m_env->DeleteLocalRef(text);
    }
    m_env->DeleteLocalRef(exception);
}
