// Downloads (installers, the launcher's own upgrade) reach their servers the
// way the gateway client does: through the proxy the system settings or the
// PAC script name for the download's URL, with the keyring's credentials.
#pragma once

// Installs the proxy manager as the download layer's proxy resolver for the
// rest of the process.
void DSUseSystemProxyForDownloads();
