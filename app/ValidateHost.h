// The gateway host allow-lists and the prompt that asks the user about a host
// on neither list.
//
// Two lists are read afresh on every check: the administrator's machine-wide
// list and the user's own, which grows when the user answers Always. The
// administrator can lock the decision to the machine-wide list
// ("AllowAdminListOnly" as a list's first line) and forbid accepting
// untrusted gateway certificates ("donotallowdynamiccerttrust" anywhere in
// the machine-wide list). List format: app/allowListFile.h.
//
// Only a plain host (app/gatewayHost.h) is ever looked up, shown or saved;
// anything else is refused with a log line before a list is opened.
//
// Main thread only: the prompts are modal. Log module "Orvel::ValidateHost".
#pragma once

#include <string>

class ValidateHost {
  public:
    // Answers of the two prompts.
    static constexpr int kAnswerAlways = 1;
    static constexpr int kAnswerYes = 6;
    static constexpr int kAnswerNo = 7;

    // Lock-down off; the two list paths; the prompt texts from the catalog.
    ValidateHost();

    // A copy of the machine-wide list's path for true, of the user's for false.
    std::string getPathToWhiteListWithChoiceOfGlobal(bool global) const;
    // Whether m_host is on the chosen list. Sets the lock-down flag when that
    // list's first line is the lock-down keyword.
    bool isHostAllowedGlobal(bool global);
    // Whether the user may accept an untrusted gateway certificate.
    bool isDynamicCertAllowed();
    // Appends m_host to the user's list (once); false when it could not.
    bool AddHostToWhiteList();
    // The prompt naming the host; 1 Always, 6 Yes, 7 No or closed.
    int displayAlerttoUserwithServerAddress();
    // The prompt naming the host and the application (appDetails, the
    // shell's getLaunchAppIdDetailedString).
    int displayAlerttoUserwithServerAndSetupClientInfo(const std::string& appDetails);

    const std::string& host() const { return m_host; }
    void setHost(const std::string& host) { m_host = host; }
    const std::string& product() const { return m_product; }
    void setProduct(const std::string& product) { m_product = product; }
    const std::string& program() const { return m_program; }
    void setProgram(const std::string& program) { m_program = program; }
    bool isLockDown() const { return m_bLockDown; }
    int modelReturnCode() const { return m_modelReturnCode; }
    void setModelReturnCode(int code) { m_modelReturnCode = code; }

    // Texts for the host dialog's labels and buttons, by message id.
    std::string label_title, label_product, label_program, label_host, label_warning;
    std::string button_always, button_yes, button_no;

  private:
    // Runs one host prompt and turns the user's button into an answer.
    int RunPrompt(bool warning, const std::string& informative);

    std::string m_host;
    std::string m_product;
    std::string m_program;
    bool m_bLockDown = false;
    std::string m_globalwhitelistFile;
    std::string m_localwhitelistFile;
    int m_modelReturnCode = 0;
};
