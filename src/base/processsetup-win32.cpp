#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/pathrules.h"
#include "base/processsetup.h"
#include "base/widepath.h"

namespace orvek::base {

void use_binary_standard_streams() {
  ::_setmode(::_fileno(stdin), _O_BINARY);
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
  ::SetConsoleOutputCP(CP_UTF8);
  ::SetConsoleCP(CP_UTF8);
}

std::string program_name(const char* argv0, const char* fallback) {
  if (argv0 == nullptr || *argv0 == '\0') return fallback;
  std::string name(argv0);
  name.erase(0, last_component_start(name, PathStyle::windows));
  constexpr std::string_view EXE = ".exe";
  if (name.size() > EXE.size()) {
    const std::string tail = name.substr(name.size() - EXE.size());
    if (::_stricmp(tail.c_str(), EXE.data()) == 0) name.resize(name.size() - EXE.size());
  }
  return name;
}

namespace {

// A directory of PATH that stands by itself (C:\dir, \\server\share): a relative entry
// ("." or "tools") would name a program in the current directory after all.
bool is_absolute_directory(const std::wstring& dir) {
  const bool drive = dir.size() >= 3 && dir[1] == L':' && (dir[2] == L'\\' || dir[2] == L'/') &&
                     ((dir[0] >= L'A' && dir[0] <= L'Z') || (dir[0] >= L'a' && dir[0] <= L'z'));
  const bool unc = dir.size() >= 3 && (dir[0] == L'\\' || dir[0] == L'/') && (dir[1] == L'\\' || dir[1] == L'/');
  return drive || unc;
}

// The file `program` (a name such as "adb.exe") in the first directory of PATH that holds it,
// PATH's directories only: never the current directory nor the program's own folder, where
// Windows itself would look first. Empty when none holds it.
std::wstring find_on_path(const std::wstring& program) {
  const DWORD size = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (size == 0) return {};
  std::wstring path(size, L'\0');
  path.resize(::GetEnvironmentVariableW(L"PATH", path.data(), size));
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
    if (!is_absolute_directory(dir)) continue;
    if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
    const std::wstring candidate = dir + program;
    const DWORD attributes = ::GetFileAttributesW(candidate.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return candidate;
  }
  return {};
}

}  // namespace

int run_fixed_command(const char* command) {
  const std::string text(command);
  const std::size_t space = text.find(' ');
  std::string name = text.substr(0, space);
  if (name.find('.') == std::string::npos) name += ".exe";
  const std::wstring program = find_on_path(utf16_of(name.c_str()));
  if (program.empty()) {
    std::fprintf(stderr, "%s: %s not found in the directories of PATH\n", text.c_str(), name.c_str());
    std::fflush(stderr);
    return -1;
  }
  // The program is named by its full path, so that Windows looks nowhere else for it.
  std::wstring line = L"\"" + program + L"\"";
  if (space != std::string::npos) line += utf16_of(text.substr(space).c_str());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &process)) {
    std::fprintf(stderr, "%s: cannot start %s (Windows error %lu)\n", text.c_str(), utf8_of(program).c_str(),
                 static_cast<unsigned long>(::GetLastError()));
    std::fflush(stderr);
    return -1;
  }
  ::WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 0;
  ::GetExitCodeProcess(process.hProcess, &status);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return static_cast<int>(status);
}

}  // namespace orvek::base
