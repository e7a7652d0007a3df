// The console output device (gST->ConOut): an EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL that keeps a character
// grid and an attribute grid of the current mode's size, so a test asserts what a person would see.
//
// Behaviour, like the firmware's graphics console:
// - modes: default list 0 = 80x25, 1 = not available (QueryMode gives EFI_UNSUPPORTED, as UEFI allows),
//   2 = 100x31, 3 = 80x53; mode 3 is current at start. SetMode clears the screen.
// - SetCursorPosition outside the grid: EFI_UNSUPPORTED, cursor unchanged.
// - SetAttribute with bits above 0x7F: EFI_UNSUPPORTED.
// - OutputString writes at the cursor with the current attribute. CR moves to column 0, LF one row
//   down, BS one column left. Text WRAPS at the right edge: after a character lands in the last column
//   the cursor moves to column 0 of the next row; on the bottom row the screen scrolls up one row.
// - The screen starts blank (spaces) with attribute 0x07 (light grey on black).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vp/Edk2.h"

namespace vp {

class Platform;

// One call of a ConOut member with its arguments (Text for OutputString/TestString).
struct ConsoleCall {
  std::string Member;         // "OutputString", "SetCursorPosition", "SetAttribute", ...
  std::vector<int64_t> Args;  // the scalar arguments in order (This excluded)
  std::u16string Text;
  EFI_STATUS Status;
  // The text as narrow characters (non-ASCII shown as '?').
  std::string Narrow() const;
};

class TextConsole {
 public:
  explicit TextConsole(Platform &Owner);
  TextConsole(const TextConsole &) = delete;
  TextConsole &operator=(const TextConsole &) = delete;

  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Protocol() { return &mProtocol; }
  EFI_HANDLE Handle() const { return mHandle; }

  // ---- Modes ----
  // Replaces the mode list (columns, rows; {0, 0} = mode number not available) and selects Current.
  void SetModes(const std::vector<std::pair<unsigned, unsigned>> &Modes, unsigned Current);
  // Shortcut: a single 80x25 mode 0 plus a current mode of Columns x Rows.
  void SetSize(unsigned Columns, unsigned Rows);
  unsigned Columns() const;
  unsigned Rows() const;

  // ---- What a person sees ----
  // A whole row as narrow text (Columns() characters; non-ASCII shown as '?').
  std::string Row(unsigned Row) const;
  std::u16string Row16(unsigned Row) const;
  // Length characters of a row from Column.
  std::string Text(unsigned Row, unsigned Column, unsigned Length) const;
  // The attribute of one cell.
  uint8_t Attr(unsigned Row, unsigned Column) const;
  // Rows Top..Bottom, columns Left..Right (all inclusive) as strings.
  std::vector<std::string> Picture(unsigned Top, unsigned Left, unsigned Bottom, unsigned Right) const;
  // The attributes of the same rectangle, two hex digits per cell ("7F7F7F...").
  std::vector<std::string> AttrPicture(unsigned Top, unsigned Left, unsigned Bottom, unsigned Right) const;
  unsigned CursorColumn() const;
  unsigned CursorRow() const;
  uint8_t Attribute() const;
  bool CursorVisible() const;

  // ---- Call log ----
  const std::vector<ConsoleCall> &Calls() const { return mCalls; }
  // The calls of one member, in order.
  std::vector<ConsoleCall> CallsOf(const std::string &Member) const;
  void ClearCalls() { mCalls.clear(); }

  // Test side: blanks the grid with attribute 0x07 and homes the cursor (not logged).
  void Clear();

  // ---- Protocol semantics (the EFIAPI members call these) ----
  EFI_STATUS Reset(BOOLEAN Extended);
  EFI_STATUS OutputString(const CHAR16 *String);
  EFI_STATUS TestString(const CHAR16 *String);
  EFI_STATUS QueryMode(UINTN Mode, UINTN *Columns, UINTN *Rows);
  EFI_STATUS SetMode(UINTN Mode);
  EFI_STATUS SetAttribute(UINTN Attribute);
  EFI_STATUS ClearScreen();
  EFI_STATUS SetCursorPosition(UINTN Column, UINTN Row);
  EFI_STATUS EnableCursor(BOOLEAN Visible);
  void Log(ConsoleCall Call) { mCalls.push_back(std::move(Call)); }
  void InstallHandle();

 private:
  void Resize();
  void Scroll();
  void PutChar(CHAR16 Char);

  Platform &mOwner;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL mProtocol;
  EFI_SIMPLE_TEXT_OUTPUT_MODE mMode;
  EFI_HANDLE mHandle = nullptr;
  std::vector<std::pair<unsigned, unsigned>> mModes;
  std::vector<std::u16string> mChars;
  std::vector<std::vector<uint8_t>> mAttrs;
  std::vector<ConsoleCall> mCalls;
};

}  // namespace vp
