// Per-action checks of a launch request before anything is carried out.
//
// Each action needs its own set of parameters, tested in a fixed order; the
// test of any one parameter (presence, length, characters, and for the
// launch-parameters URL the gateway page it names) is the same for every
// action. A validator only answers: it never corrects a value. The first
// failing check ends the walk, and its message is logged and kept for callers
// that report it (the diagnostic mode).
#pragma once

#include <list>

#include "foundation/str.h"
#include "launch/orvelcmd.h"

class ParamValidator {
  public:
    explicit ParamValidator(CmdLine* cmdLine) : m_cmdLine(cmdLine) {}
    virtual ~ParamValidator();

    virtual bool Validate();
    virtual bool ValidateAppId();
    virtual bool ValidateAppAction();
    virtual bool ValidateLaunchParamsURL();
    virtual bool ValidateHost();
    virtual bool ValidateSrvMd5();
    virtual bool ValidateServerToken();
    virtual bool ValidateUserAgent();
    virtual bool ValidateLocale();
    virtual bool ValidateServerVersion();
    virtual bool ValidateTimeStamp();

    // The message of the first check that failed since construction or the
    // start of the last Validate; empty when none failed.
    const DSStr& GetFailureMessage() const { return m_failureMessage; }
    const std::list<PARAM_ID>& GetCheckList() const { return m_checkList; }

  protected:
    // Runs the single-parameter check of every id on the check list in order
    // and stops at the first failure. An empty list, or an id without a
    // check, fails: a validator with nothing to check has validated nothing.
    bool ValidateCheckList();

    CmdLine* m_cmdLine;               // not owned
    std::list<PARAM_ID> m_checkList;  // filled by each subclass's constructor

  private:
    // Logs a failure and keeps it when it is the first one.
    void Fail(const char* message);
    // True for an empty failure text; otherwise Fail and false.
    bool Accept(const DSStr& failure);

    DSStr m_failureMessage;
};

class StartParamValidator : public ParamValidator {
  public:
    explicit StartParamValidator(CmdLine* cmdLine);
    bool Validate() override;
};

class StopParamValidator : public ParamValidator {
  public:
    explicit StopParamValidator(CmdLine* cmdLine);
    bool Validate() override;
};

class UnInstallParamValidator : public ParamValidator {
  public:
    explicit UnInstallParamValidator(CmdLine* cmdLine);
    bool Validate() override;
};

class SetCookieParamValidator : public ParamValidator {
  public:
    explicit SetCookieParamValidator(CmdLine* cmdLine);
    bool Validate() override;
};

class ParamValidatorFactory {
  public:
    explicit ParamValidatorFactory(CmdLine* cmdLine) : m_cmdLine(cmdLine) {}

    // A new validator for the action ("Start", "Stop", "Uninstall",
    // "SetHSCookie", matched exactly), owned by the caller; null for any other
    // text, with the reason kept in GetFailureMessage.
    ParamValidator* GetCmdValidator(const DSStr& action);

    const DSStr& GetFailureMessage() const { return m_failureMessage; }

  private:
    CmdLine* m_cmdLine;  // not owned
    DSStr m_failureMessage;
};
