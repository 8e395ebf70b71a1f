// Texts between the launcher (UTF-8) and the Java VM (UTF-16).
//
// The JNI's own UTF-8 calls speak modified UTF-8, in which a supplementary
// character is a pair of encoded surrogates and a zero byte is two bytes, so
// gateway texts would arrive garbled or be rejected. Both directions go
// through UTF-16 instead; an ill-formed input becomes U+FFFD.
#pragma once

#include <jni.h>

#include <string>
#include <string_view>

namespace tarvo::jnitext {

// A new local reference to a Java string of text, or null with a Java
// exception pending (out of memory).
jstring NewJavaString(JNIEnv* env, std::string_view text);

// The UTF-8 form of a Java string; a lone surrogate becomes U+FFFD. Empty for
// null.
std::string ToUtf8(JNIEnv* env, jstring text);

}  // namespace tarvo::jnitext
