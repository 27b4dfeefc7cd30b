// A small Windows program scripts/wine_tests.sh runs inside the Wine prefix around the dictation:
//   wine_helper add-root CA.pem     trusts the certificate in the user's "ROOT" store
//   wine_helper set-clipboard TEXT  puts TEXT (UTF-8) on the clipboard as Unicode text
//   wine_helper clipboard           prints the clipboard's Unicode text as UTF-8
//   wine_helper edit-text CLASS     prints the text of the first Edit control of the top-level
//                                   window of CLASS (WM_GETTEXT), as UTF-8
// It prints errors on stderr and exits 1 on failure, 2 on bad usage.

#include <windows.h>
#include <shellapi.h>
#include <wincrypt.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::wstring wide(const std::string& text) {
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

int fail(const char* what) {
  std::fprintf(stderr, "wine_helper: %s (error %lu)\n", what, GetLastError());
  return 1;
}

// The clipboard is shared; another program may hold it for a moment.
bool open_clipboard() {
  for (int i = 0; i < 100; ++i) {
    if (OpenClipboard(nullptr)) return true;
    Sleep(20);
  }
  return false;
}

int add_root(const std::string& pem_file) {
  std::ifstream in(wide(pem_file).c_str(), std::ios::binary);
  const std::string pem{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (!in && !in.eof()) return fail("cannot read the certificate file");
  DWORD size = 0;
  if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                            nullptr, nullptr)) {
    return fail("no PEM certificate in the file");
  }
  std::vector<BYTE> der(size);
  if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(), &size,
                            nullptr, nullptr)) {
    return fail("the PEM certificate could not be decoded");
  }
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
  if (store == nullptr) return fail("the ROOT store could not be opened");
  const BOOL added = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(), size,
                                                      CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  CertCloseStore(store, 0);
  if (!added) return fail("the certificate was not added to the ROOT store");
  return 0;
}

int set_clipboard(const std::string& text) {
  const std::wstring w = wide(text);
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, (w.size() + 1) * sizeof(wchar_t));
  if (memory == nullptr) return fail("no memory for the clipboard");
  auto* dst = static_cast<wchar_t*>(GlobalLock(memory));
  std::copy(w.begin(), w.end(), dst);
  dst[w.size()] = L'\0';
  GlobalUnlock(memory);
  if (!open_clipboard()) {
    GlobalFree(memory);
    return fail("the clipboard could not be opened");
  }
  EmptyClipboard();
  const bool set = SetClipboardData(CF_UNICODETEXT, memory) != nullptr;
  CloseClipboard();
  if (!set) {
    GlobalFree(memory);
    return fail("the clipboard refused the text");
  }
  return 0;
}

int print_clipboard() {
  if (!open_clipboard()) return fail("the clipboard could not be opened");
  std::wstring text;
  if (HANDLE data = GetClipboardData(CF_UNICODETEXT); data != nullptr) {
    if (const auto* src = static_cast<const wchar_t*>(GlobalLock(data))) {
      text = src;
      GlobalUnlock(data);
    }
  }
  CloseClipboard();
  std::fputs(utf8(text).c_str(), stdout);
  return 0;
}

int edit_text(const std::string& window_class) {
  HWND top = FindWindowW(wide(window_class).c_str(), nullptr);
  if (top == nullptr) return fail("no window of that class");
  HWND edit = FindWindowExW(top, nullptr, L"Edit", nullptr);
  if (edit == nullptr) return fail("the window has no Edit control");
  const LRESULT length = SendMessageW(edit, WM_GETTEXTLENGTH, 0, 0);
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  const LRESULT got = SendMessageW(edit, WM_GETTEXT, static_cast<WPARAM>(text.size()), reinterpret_cast<LPARAM>(text.data()));
  text.resize(static_cast<std::size_t>(got));
  std::fputs(utf8(text).c_str(), stdout);
  return 0;
}

}  // namespace

int main() {
  // The arguments as UTF-16, so a text argument reaches the clipboard whole whatever the code page.
  int argc = 0;
  LPWSTR* wargv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(utf8(wargv[i]));
  LocalFree(wargv);
  const std::string command = args.size() > 1 ? args[1] : "";
  if (command == "add-root" && args.size() == 3) return add_root(args[2]);
  if (command == "set-clipboard" && args.size() == 3) return set_clipboard(args[2]);
  if (command == "clipboard" && args.size() == 2) return print_clipboard();
  if (command == "edit-text" && args.size() == 3) return edit_text(args[2]);
  std::fprintf(stderr, "usage: wine_helper add-root CA.pem | set-clipboard TEXT | clipboard | edit-text CLASS\n");
  return 2;
}
