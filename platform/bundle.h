// Directory bundles: "X.app" folders holding "Contents/Info.plist" (an XML or
// binary property list whose top-level dictionary describes the bundle) and
// "Contents/MacOS/<executable>".
#pragma once

#include <string>
#include <vector>

namespace tarvo::bundle {

// "<bundlePath>/Contents/Info.plist".
std::string InfoPlistPath(const std::string& bundlePath);

// The string value of a top-level key of the bundle's Info.plist; empty when
// the file, the key or a string value is absent.
std::string InfoString(const std::string& bundlePath, const char* key);

// The string at a path of nested dictionary keys, e.g. {"JavaVM", "JVMVersion"};
// empty when any step is missing or not of the expected type.
std::string InfoStringAt(const std::string& bundlePath, const std::vector<std::string>& keyPath);

// The innermost bundle that contains path ("/a/X.app/Contents/MacOS/x" ->
// "/a/X.app"; a bundle path itself gives itself), or empty. Decided from the
// path's text alone.
std::string EnclosingBundle(const std::string& path);

// Contents/MacOS/<CFBundleExecutable> of the bundle when that names a plain
// file name and the file exists; empty otherwise.
std::string ExecutablePath(const std::string& bundlePath);

}  // namespace tarvo::bundle
