// The trust panel's detail lines, shared by every presenter (the GTK dialogs'
// module compiles its own copy).
#include "platform/trust_panel.h"

namespace tarvo::trustpanel {

std::vector<std::pair<std::string, std::string>> DetailLines(const CertificateSummary& summary) {
    return {{"Subject", summary.subject},      {"Issuer", summary.issuer},
            {"Valid from", summary.notBefore}, {"Valid until", summary.notAfter},
            {"SHA-256", summary.sha256},       {"Reason", summary.reason}};
}

}  // namespace tarvo::trustpanel
