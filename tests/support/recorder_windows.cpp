// Stands in for the Quillmoth application on Windows: records how it was started into
// "started-<its file name>.txt" in its working directory: the working directory on the
// first line, then the command line exactly as the system handed it over (UTF-8). A copy
// published as a version of the application carries "quillmoth version <N>" as the last
// line of its file, and writes "started-<N>.txt" instead.
#include <windows.h>

#include <string>

namespace
{
std::string utf8(const wchar_t* text)
{
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(size_t(size > 0 ? size - 1 : 0), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    return out;
}
// N of a last line "quillmoth version N" of the file `path`.
std::wstring versionMark(const wchar_t* path)
{
    const HANDLE in = ::CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (in == INVALID_HANDLE_VALUE)
        return {};
    LARGE_INTEGER size{};
    std::string tail(64, '\0');
    DWORD got = 0;
    if (::GetFileSizeEx(in, &size) && size.QuadPart > LONGLONG(tail.size())) {
        LARGE_INTEGER at{};
        at.QuadPart = size.QuadPart - LONGLONG(tail.size());
        ::SetFilePointerEx(in, at, nullptr, FILE_BEGIN);
        ::ReadFile(in, tail.data(), DWORD(tail.size()), &got, nullptr);
    }
    ::CloseHandle(in);
    tail.resize(got);
    const std::string mark = "\nquillmoth version ";
    const size_t found = tail.rfind(mark);
    if (found == std::string::npos || tail.empty() || tail.back() != '\n')
        return {};
    const std::string number =
        tail.substr(found + mark.size(), tail.size() - 1 - found - mark.size());
    return std::wstring(number.begin(), number.end());
}

} // namespace

int main()
{
    wchar_t folder[MAX_PATH];
    wchar_t self[MAX_PATH];
    if (!::GetCurrentDirectoryW(MAX_PATH, folder) || !::GetModuleFileNameW(nullptr, self, MAX_PATH))
        return 2;
    std::wstring name(self);
    name = name.substr(name.find_last_of(L"\\/") + 1);
    name = name.substr(0, name.rfind(L'.'));
    const std::wstring version = versionMark(self);
    if (!version.empty())
        name = version;
    const std::wstring file = L"started-" + name + L".txt";
    const std::string content = utf8(folder) + "\n" + utf8(::GetCommandLineW()) + "\n";
    const HANDLE out = ::CreateFileW((file + L".part").c_str(), GENERIC_WRITE, 0, nullptr,
                                     CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE)
        return 3;
    DWORD written = 0;
    ::WriteFile(out, content.data(), DWORD(content.size()), &written, nullptr);
    ::CloseHandle(out);
    return ::MoveFileExW((file + L".part").c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0
                                                                                             : 4;
}
