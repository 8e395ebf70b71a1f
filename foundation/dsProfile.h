// INI (profile) files: "[section]" headers followed by key=value lines, the
// small configuration and version files of the product family.
//
// The readers never load a file: they read it line by line straight from the
// descriptor while holding an exclusive advisory lock on the whole file, so a
// reader never sees a file half-written by another process of the family that
// takes the same lock. Lines are read into fixed buffers (1024 bytes while
// looking for sections and enumerating, 512 bytes while looking for a key and
// reading its value); a longer line arrives in several pieces, and only the
// piece that begins a line can be a section header or a key line.
//
// Also here: two helpers for name=value lists held in memory.
#pragma once

#include <cstddef>

// An INI file opened read-only under an exclusive advisory lock (flock) on the
// whole file. Opening waits for the lock; closing releases it and closes.
class RadFile {
  public:
    RadFile() = default;
    ~RadFile() { close(); }
    RadFile(const RadFile&) = delete;
    RadFile& operator=(const RadFile&) = delete;

    // Opens path (at most 1023 characters) and waits for the lock. False, after
    // one log line, when the path is too long or the file cannot be opened or
    // locked.
    bool open(const char* path);
    void close();
    bool isOpen() const { return m_fd >= 0; }
    int fd() const { return m_fd; }

    // Reads the next line, up to and including its "\n", into buf (at most
    // size - 1 bytes) and NUL-terminates it; a longer line comes back in several
    // pieces. Returns the number of bytes stored, 0 at the end of the file.
    // lineStart (optional) tells whether this piece begins a line.
    int readLine(char* buf, int size, bool* lineStart = nullptr);

  private:
    int nextByte();

    int m_fd = -1;
    // Read-ahead, so the byte-wise line reader costs one system call per block
    // rather than per byte. Only this object reads the descriptor.
    char m_buf[4096];
    int m_pos = 0;
    int m_len = 0;
    bool m_atLineStart = true;
};

// Reads one INI value, or enumerates names, under the file's lock.
// - section null: every section name ("[name]" lines that have a "]").
// - key null: every key name of the section (";" lines skipped).
// Enumerations return NUL-separated names followed by one more NUL; the result
// counts every name and its NUL but not the final NUL. They never write more
// than outSize bytes: a name that does not fit is cut and *truncated is set
// (also set when at most one byte of room was left after a name).
// - otherwise: the key's value (sections and keys compared without regard to
//   case), cut at outSize - 1 characters.
// When the file, the section or the key is missing or the value is empty, the
// default (or, when null, an empty string) is copied instead, cut at
// outSize - 1 characters. Returns the length written to out.
int radGetPrivateProfileString(const char* section, const char* key, const char* defaultValue,
                               char* out, int outSize, const char* file, bool* truncated);

// The same into a buffer allocated with malloc, grown in 512-byte steps while
// the result comes back truncated. When the returned length is positive
// *result holds the text (the caller frees it with free()); otherwise *result
// is null.
int DSGetPrivateProfileString(const char* section, const char* key, const char* defaultValue,
                              const char* file, char** result);

// The value of name in a name=value list such as "a=1\nb=2" (separator '\n').
// The first occurrence of "name=" anywhere in data is taken (not anchored at a
// separator); a null or empty name stands for the whole data. With out null or
// length 0, sets length to the size needed (value length + 1) and returns 0.
// Otherwise copies at most length bytes of the value without a terminator
// (callers pass a zeroed buffer of length + 1 bytes), sets length to the
// value's full length and returns the number of bytes copied. Returns 0 when
// data is empty or the name is absent.
int dsRetrieveNameValue(const char* data, const char* name, char separator, char* out,
                        size_t& length);

// Tokeniser: returns the token at *cursor and moves *cursor past the next
// delimiter, which it overwrites with NUL (to the end of the text when no
// delimiter follows). Null when cursor, *cursor or the remaining text is null
// or empty. Consecutive delimiters give empty tokens.
char* dstcssep(char** cursor, const char* delimiters);
