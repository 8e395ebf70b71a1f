// The bridge to the setup client's library.
//
// The launcher never links against the setup client. For each message it
// checks that the setup client is installed and usable on this processor,
// verifies the library's code signature, loads it by path, calls one exported
// entry point with a method name and a parameter text, copies the textual
// response and unloads the library again. One helper lives for one message.
#pragma once

#include <cwchar>

// Statuses the bridge produces or reacts to; the library may return others,
// which are passed through unchanged.
constexpr int DSSETUP_SUCCESS = 0;
// The setup client must update itself first: wait for it, then call again.
constexpr int DSSETUP_ERR_NEED_UPDATE = 1;
// The library could not be loaded, or it exports no applicable entry point.
constexpr int DSSETUP_ERR_LIBRARY_UNAVAILABLE = 3;
// Returned by the library; its response is collected as for success.
constexpr int DSSETUP_RESPONSE_READY = 6;

// The library's entry points.
using DSInvokeSetupClientImpersonatedFn = int (*)(const char* method, const char* params,
                                                  int noWait, const wchar_t* firstText,
                                                  const wchar_t* secondText);
using DSInvokeSetupClient2Fn = int (*)(const char* method, const char* params, int noWait,
                                       const wchar_t* firstText);
using DSInvokeSetupClientFn = int (*)(const char* method, const char* params,
                                      const wchar_t* firstText);
using DSRetrieveSetupClientFn = const char* (*)();

// Calls the first entry point present, in the order impersonated, second
// generation, first generation; DSSETUP_ERR_LIBRARY_UNAVAILABLE when none is.
int invokeDLLMethod(DSInvokeSetupClientFn first, DSInvokeSetupClient2Fn second,
                    DSInvokeSetupClientImpersonatedFn impersonated, const char* method,
                    const char* params, int noWait, const wchar_t* firstText,
                    const wchar_t* secondText);

class DSSetupClientHelper {
  public:
    // The context is accepted for the callers' sake and not used.
    explicit DSSetupClientHelper(void* context);
    virtual ~DSSetupClientHelper();
    DSSetupClientHelper(const DSSetupClientHelper&) = delete;
    DSSetupClientHelper& operator=(const DSSetupClientHelper&) = delete;

    // Runs a pending installer, calls the library (again while it asks for an
    // update, at most five calls in all) and runs a pending installer again.
    virtual int invoke(const char* method, const char* params, int noWait, int impersonate,
                       const wchar_t* firstText, const wchar_t* secondText);
    // The value of `name` in the response (lines of name=value), copied into
    // *out, which the caller releases with free(). Returns its length.
    virtual int retrieve(const char* name, char** out);
    // One load, call and unload of the library.
    virtual int invokeSetupDll(const char* method, const char* params, int noWait,
                               const wchar_t* firstText, const wchar_t* secondText);
    // Copies the response out of a loaded library into responseText.
    virtual int retrieveSetupDll(void* libraryHandle);

    // The library, checked and opened; null after one log line when it is
    // missing, for another processor, unsigned or not loadable.
    void* loadSetupDll();
    bool isSetupClientInstalled();
    bool isSetupClientValidForCurrentArchitecture();
    bool updateSetupClientLibForCurrentArchitecture();
    bool isSetupClientAcceptsAppleSignedCerts();
    void installSetupClientFromPDC(bool impersonate);
    // Waits until the setup client has written its INI file.
    bool waitForSetupClient();

    // The per-user folder all setup-client files live in.
    const char* setupClientDir() const { return m_setupClientDir; }

    // How waitForSetupClient polls: every intervalMs milliseconds, at most
    // maxPolls times (300 ms and 600 polls unless changed; tests shorten it).
    void setSetupClientWait(unsigned intervalMs, int maxPolls);

    // Copy of the library's response to the last successful call, or null.
    char* responseText = nullptr;

  private:
    int m_impersonate = 0;
    char m_setupClientDir[1024] = {};
    unsigned m_pollIntervalMs = 300;
    int m_maxPolls = 600;
};
