# Shared by the set-up scripts: install missing Debian packages, once.

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# install_packages PKG... : apt-get update once, then install what is missing.
install_packages() {
    local missing=()
    local p
    for p in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$p")
        fi
    done
    if [ "${#missing[@]}" -gt 0 ]; then
        echo "Installing: ${missing[*]}"
        as_root env DEBIAN_FRONTEND=noninteractive apt-get update -q
        as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
    fi
}

# Packages needed to build the program itself.
BUILD_PACKAGES=(ca-certificates cmake ninja-build g++ pkg-config libssl-dev libplist-dev unzip libcurl4-openssl-dev libglib2.0-dev libgtk-3-dev libjansson-dev libsecret-1-dev duktape-dev gsettings-desktop-schemas default-jdk-headless)
# Extra packages for the tests, benchmarks and fuzzers.
TEST_PACKAGES=(clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev python3 openssl zip tinyproxy curl xvfb xauth fonts-dejavu-core gnome-keyring dbus-daemon nodejs xdg-utils desktop-file-utils dpkg-dev time ccache)
