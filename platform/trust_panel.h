// The certificate trust panel: shows the user a server certificate that the
// system does not trust and asks whether to accept it for this connection.
//
// It reaches the user the way alerts do (platform/alerts.h: the script in test
// builds, a GTK dialog, the terminal, else nobody) and shares their rules:
// main thread only, texts shown literally, queued work held while it is up.
// Closing it, Escape, end of input and nobody to ask all refuse.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tarvo::trustpanel {

// What the panel says about the certificate, one labelled line each.
struct CertificateSummary {
    std::string subject;  // one line, RFC 2253 order
    std::string issuer;
    std::string notBefore;  // "YYYY-MM-DD HH:MM:SS UTC"
    std::string notAfter;
    std::string sha256;  // colon-separated upper-case hex of the DER
    std::string reason;  // why the system does not trust it
};

// The summary of a DER certificate; fields stay empty when it cannot be read.
CertificateSummary Summarize(const std::vector<unsigned char>& der, const std::string& reason);

// The summary as the panel's detail lines: label and value.
std::vector<std::pair<std::string, std::string>> DetailLines(const CertificateSummary& summary);

struct Panel {
    std::string title;         // window title
    std::string message;       // the message, in bold
    std::string informative;   // the explanation below it
    std::string acceptButton;  // the default button
    std::string refuseButton;
    CertificateSummary certificate;
};

// Shows the panel modally; true when the user accepted the certificate.
bool Run(const Panel& panel);

}  // namespace tarvo::trustpanel
