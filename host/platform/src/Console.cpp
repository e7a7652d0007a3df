// ConOut: a character grid and an attribute grid behind EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL.
#include "vp/Console.h"
#include "vp/HandleDatabase.h"

#include <cstdio>

#include "Internal.h"

namespace vp {

namespace {

constexpr uint8_t kDefaultAttribute = EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLACK);

// Maps a protocol This back to the platform's one console. A foreign This fails the test, but the
// call still proceeds on the platform's console.
TextConsole *ConsoleOf(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, ServiceCall &Call) {
  TextConsole &console = Call.P().ConOut();
  if (This != console.Protocol()) {
    VP_FAIL() << "ConOut member called with This = " << This << ", not the platform's console";
  }
  return &console;
}

// Copies a NUL-terminated CHAR16 string for the call log; a null pointer yields an empty string.
std::u16string Copy(const CHAR16 *String) {
  std::u16string text;
  for (size_t i = 0; String != nullptr && String[i] != 0; i++) {
    text.push_back(static_cast<char16_t>(String[i]));
  }
  return text;
}

// Every thunk below follows one pattern. It opens a ServiceCall named after the member and returns
// early with its status if the call is blocked. It then runs the TextConsole method, logs the
// member, numeric arguments, text and status, and finishes through Done.
EFI_STATUS EFIAPI ConReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN Extended) {
  ServiceCall call("Reset", ServiceKind::Boot);
  if (call.Blocked()) return call.Status();
  TextConsole *console = ConsoleOf(This, call);
  EFI_STATUS status = console->Reset(Extended);
  console->Log({"Reset", {Extended}, {}, status});
  return call.Done(status);
}

EFI_STATUS EFIAPI ConOutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String) {
  ServiceCall call("OutputString", ServiceKind::Boot);
  if (call.Blocked()) return call.Status();
  TextConsole *console = ConsoleOf(This, call);
  EFI_STATUS status = console->OutputString(String);
  // The text is copied for the log after the output ran. A null String logs empty text next to
  // EFI_INVALID_PARAMETER.
  console->Log({"OutputString", {}, Copy(String), status});
  return call.Done(status);
}

EFI_STATUS EFIAPI ConTestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String) {
  ServiceCall call("TestString", ServiceKind::Boot);
  if (call.Blocked()) return call.Status();
  TextConsole *console = ConsoleOf(This, call);
  EFI_STATUS status = console->TestString(String);
  console->Log({"TestString", {}, Copy(String), status});
  return call.Done(status);
}

EFI_STATUS EFIAPI ConQueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Mode, UINTN *Columns, UINTN *Rows) {
  ServiceCall call("QueryMode", ServiceKind::Boot);
  if (call.Blocked()) return call.Status();
  TextConsole *console = ConsoleOf(This, call);
  EFI_STATUS status = console->QueryMode(Mode, Columns, Rows);
  console->Log({"QueryMode", {static_cast<int64_t>(Mode)}, {}, status});
  return call.Done(status);
}

EFI_STATUS EFIAPI ConSetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Mode) {
  ServiceCall call("SetMode", ServiceKind::Boot);
  if (call.Blocked()) return call.Status();
  TextConsole *console = ConsoleOf(This, call);
  EFI_STATUS status = console->SetMode(Mode);
  console->Log({"SetMode", {static_cast<int64_t>(Mode)}, {}, status});
  return call.Done(status);
}

EFI_STATUS EFIAPI ConSetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Attribute) {
  ServiceCall call("SetAttribute", ServiceKind::Boot);
  if (call.Blocked()) return call.Status();
  TextConsole *console = ConsoleOf(This, call);
  EFI_STATUS status = console->SetAttribute(Attribute);
  console->Log({"SetAttribute", {static_cast<int64_t>(Attribute)}, {}, status});
  return call.Done(status);
}

EFI_STATUS EFIAPI ConClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) {
  ServiceCall call("ClearScreen", ServiceKind::Boot);
  if (call.Blocked()) return call.Status();
  TextConsole *console = ConsoleOf(This, call);
  EFI_STATUS status = console->ClearScreen();
  console->Log({"ClearScreen", {}, {}, status});
  return call.Done(status);
}

EFI_STATUS EFIAPI ConSetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Column, UINTN Row) {
  ServiceCall call("SetCursorPosition", ServiceKind::Boot);
  if (call.Blocked()) return call.Status();
  TextConsole *console = ConsoleOf(This, call);
  EFI_STATUS status = console->SetCursorPosition(Column, Row);
  console->Log({"SetCursorPosition", {static_cast<int64_t>(Column), static_cast<int64_t>(Row)}, {}, status});
  return call.Done(status);
}

EFI_STATUS EFIAPI ConEnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN Visible) {
  ServiceCall call("EnableCursor", ServiceKind::Boot);
  if (call.Blocked()) return call.Status();
  TextConsole *console = ConsoleOf(This, call);
  EFI_STATUS status = console->EnableCursor(Visible);
  console->Log({"EnableCursor", {Visible}, {}, status});
  return call.Done(status);
}

}  // namespace

// Narrows to ASCII: code units 0x80 and above become '?', so u"é!" gives "?!".
std::string ConsoleCall::Narrow() const {
  std::string text;
  for (char16_t c : Text) {
    text.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  }
  return text;
}

// Mode points at this object's mMode, so callers reading the protocol's Mode see cursor and
// attribute changes directly.
TextConsole::TextConsole(Platform &Owner) : mOwner(Owner) {
  mProtocol.Reset = ConReset;
  mProtocol.OutputString = ConOutputString;
  mProtocol.TestString = ConTestString;
  mProtocol.QueryMode = ConQueryMode;
  mProtocol.SetMode = ConSetMode;
  mProtocol.SetAttribute = ConSetAttribute;
  mProtocol.ClearScreen = ConClearScreen;
  mProtocol.SetCursorPosition = ConSetCursorPosition;
  mProtocol.EnableCursor = ConEnableCursor;
  mProtocol.Mode = &mMode;
  mMode = {};
  mMode.Attribute = kDefaultAttribute;
  mMode.CursorVisible = TRUE;
  // Four modes, with mode 3 (80x53) active. Mode 1 is {0,0}, which QueryMode and SetMode answer
  // with EFI_UNSUPPORTED.
  SetModes({{80, 25}, {0, 0}, {100, 31}, {80, 53}}, 3);
}

void TextConsole::InstallHandle() {
  mOwner.Handles().InstallProtocolInterface(&mHandle, &gEfiSimpleTextOutProtocolGuid, EFI_NATIVE_INTERFACE,
                                            &mProtocol);
  mOwner.Handles().SetName(mHandle, "ConOut");
}

// Current must index Modes, because Columns and Rows use mMode.Mode as an unchecked index. Resize
// then rebuilds both grids blank with the cursor at (0,0).
void TextConsole::SetModes(const std::vector<std::pair<unsigned, unsigned>> &Modes, unsigned Current) {
  mModes = Modes;
  mMode.MaxMode = static_cast<INT32>(mModes.size());
  mMode.Mode = static_cast<INT32>(Current);
  Resize();
}

// 80x25 yields a one-mode table. Any other size lands in slot 2 and is selected: SetSize(100, 31)
// gives MaxMode 3, Mode 2 and a 100x31 grid.
void TextConsole::SetSize(unsigned Columns, unsigned Rows) {
  if (Columns == 80 && Rows == 25) {
    SetModes({{80, 25}}, 0);
  } else {
    SetModes({{80, 25}, {0, 0}, {Columns, Rows}}, 2);
  }
}

// Columns and Rows read the entry of the active mode.
unsigned TextConsole::Columns() const { return mModes[mMode.Mode].first; }
unsigned TextConsole::Rows() const { return mModes[mMode.Mode].second; }

// Fills every cell with a space in the current attribute and homes the cursor; the attribute
// itself is kept.
void TextConsole::Resize() {
  mChars.assign(Rows(), std::u16string(Columns(), u' '));
  mAttrs.assign(Rows(), std::vector<uint8_t>(Columns(), static_cast<uint8_t>(mMode.Attribute)));
  mMode.CursorColumn = 0;
  mMode.CursorRow = 0;
}

// The default attribute is restored first, so Resize fills the grid light gray on black.
void TextConsole::Clear() {
  mMode.Attribute = kDefaultAttribute;
  Resize();
}

std::string TextConsole::Row(unsigned Row) const { return Text(Row, 0, Columns()); }

std::u16string TextConsole::Row16(unsigned Row) const {
  if (Row >= Rows()) {
    VP_FAIL() << "console row " << Row << " outside the " << Columns() << "x" << Rows() << " mode";
    return {};
  }
  return mChars[Row];
}

// Out-of-range requests fail the test and return an empty string. Column + Length may equal
// Columns: on 80 columns, (0, 70, 10) is accepted and (0, 75, 10) fails.
std::string TextConsole::Text(unsigned Row, unsigned Column, unsigned Length) const {
  if (Row >= Rows() || Column + Length > Columns()) {
    VP_FAIL() << "console text row " << Row << " columns " << Column << "+" << Length << " outside the "
                  << Columns() << "x" << Rows() << " mode";
    return {};
  }
  std::string text;
  for (unsigned i = 0; i < Length; i++) {
    const char16_t c = mChars[Row][Column + i];
    text.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  }
  return text;
}

uint8_t TextConsole::Attr(unsigned Row, unsigned Column) const {
  if (Row >= Rows() || Column >= Columns()) {
    VP_FAIL() << "console cell (" << Column << ", " << Row << ") outside the " << Columns() << "x" << Rows()
                  << " mode";
    return 0;
  }
  return mAttrs[Row][Column];
}

// Bounds are inclusive: Picture(0, 0, 1, 4) returns two strings of five characters.
std::vector<std::string> TextConsole::Picture(unsigned Top, unsigned Left, unsigned Bottom, unsigned Right) const {
  std::vector<std::string> rows;
  for (unsigned row = Top; row <= Bottom; row++) {
    rows.push_back(Text(row, Left, Right - Left + 1));
  }
  return rows;
}

std::vector<std::string> TextConsole::AttrPicture(unsigned Top, unsigned Left, unsigned Bottom,
                                                  unsigned Right) const {
  std::vector<std::string> rows;
  for (unsigned row = Top; row <= Bottom; row++) {
    std::string text;
    for (unsigned column = Left; column <= Right; column++) {
      char hex[4];
      // Two uppercase hex digits per cell (a buffer of 4 holds them plus the NUL). Attribute 0x07
      // gives "07", so a row of N cells is 2N characters.
      std::snprintf(hex, sizeof(hex), "%02X", Attr(row, column));
      text += hex;
    }
    rows.push_back(text);
  }
  return rows;
}

unsigned TextConsole::CursorColumn() const { return static_cast<unsigned>(mMode.CursorColumn); }
unsigned TextConsole::CursorRow() const { return static_cast<unsigned>(mMode.CursorRow); }
uint8_t TextConsole::Attribute() const { return static_cast<uint8_t>(mMode.Attribute); }
bool TextConsole::CursorVisible() const { return mMode.CursorVisible != FALSE; }

std::vector<ConsoleCall> TextConsole::CallsOf(const std::string &Member) const {
  std::vector<ConsoleCall> calls;
  for (const auto &call : mCalls) {
    if (call.Member == Member) {
      calls.push_back(call);
    }
  }
  return calls;
}

// Drops the top row and appends a blank row in the current attribute. The cursor is not moved, so
// it stays on the last row.
void TextConsole::Scroll() {
  mChars.erase(mChars.begin());
  mAttrs.erase(mAttrs.begin());
  mChars.push_back(std::u16string(Columns(), u' '));
  mAttrs.push_back(std::vector<uint8_t>(Columns(), static_cast<uint8_t>(mMode.Attribute)));
}

// CR returns to column 0, LF moves down a row (scrolling on the last row), and backspace steps
// left without erasing. Any other character is stored at the cursor with the current attribute.
void TextConsole::PutChar(CHAR16 Char) {
  const unsigned columns = Columns();
  const unsigned rows = Rows();
  switch (Char) {
    case CHAR_CARRIAGE_RETURN:
      mMode.CursorColumn = 0;
      return;
    case CHAR_LINEFEED:
      // On 25 rows, a line feed at row 24 scrolls instead of moving to row 25.
      if (static_cast<unsigned>(mMode.CursorRow) + 1 >= rows) {
        Scroll();
      } else {
        mMode.CursorRow++;
      }
      return;
    case CHAR_BACKSPACE:
      if (mMode.CursorColumn > 0) {
        mMode.CursorColumn--;
      }
      return;
    default:
      break;
  }
  mChars[mMode.CursorRow][mMode.CursorColumn] = static_cast<char16_t>(Char);
  mAttrs[mMode.CursorRow][mMode.CursorColumn] = static_cast<uint8_t>(mMode.Attribute);
  mMode.CursorColumn++;
  // Automatic wrap: writing column 79 of 80 performs CR then LF, leaving the cursor at column 0 of
  // the next row, scrolling if needed.
  if (static_cast<unsigned>(mMode.CursorColumn) >= columns) {
    PutChar(CHAR_CARRIAGE_RETURN);
    PutChar(CHAR_LINEFEED);
  }
}

EFI_STATUS TextConsole::Reset(BOOLEAN) {
  // Keeps the foreground (low four bits) and forces a black background, so 0x1F becomes 0x0F.
  // SetMode(0) then blanks the grid in that attribute and homes the cursor.
  mMode.Attribute = EFI_TEXT_ATTR(mMode.Attribute & 0x0F, EFI_BLACK);
  return SetMode(0);
}

EFI_STATUS TextConsole::OutputString(const CHAR16 *String) {
  if (String == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Characters go one by one through PutChar, so wrapping and scrolling can happen mid-string.
  for (size_t i = 0; String[i] != 0; i++) {
    PutChar(String[i]);
  }
  return EFI_SUCCESS;
}

// Every string is reported as displayable.
EFI_STATUS TextConsole::TestString(const CHAR16 *) { return EFI_SUCCESS; }

EFI_STATUS TextConsole::QueryMode(UINTN Mode, UINTN *Columns, UINTN *Rows) {
  // The mode check comes before the pointer check. A bad mode with null outputs returns
  // EFI_UNSUPPORTED.
  if (Mode >= mModes.size() || mModes[Mode].first == 0) {
    return EFI_UNSUPPORTED;
  }
  if (Columns == nullptr || Rows == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Columns = mModes[Mode].first;
  *Rows = mModes[Mode].second;
  return EFI_SUCCESS;
}

EFI_STATUS TextConsole::SetMode(UINTN Mode) {
  if (Mode >= mModes.size() || mModes[Mode].first == 0) {
    return EFI_UNSUPPORTED;
  }
  mMode.Mode = static_cast<INT32>(Mode);
  Resize();
  return EFI_SUCCESS;
}

EFI_STATUS TextConsole::SetAttribute(UINTN Attribute) {
  // Any bit above bit 6 is rejected: 0x7F passes, 0x80 gives EFI_UNSUPPORTED.
  if ((Attribute | 0x7F) != 0x7F) {
    return EFI_UNSUPPORTED;
  }
  mMode.Attribute = static_cast<INT32>(Attribute);
  return EFI_SUCCESS;
}

// Unlike Resize, the mode and grid size stay as they are; cells take the current attribute.
EFI_STATUS TextConsole::ClearScreen() {
  for (unsigned row = 0; row < Rows(); row++) {
    mChars[row].assign(Columns(), u' ');
    mAttrs[row].assign(Columns(), static_cast<uint8_t>(mMode.Attribute));
  }
  mMode.CursorColumn = 0;
  mMode.CursorRow = 0;
  return EFI_SUCCESS;
}

// The position must lie inside the active mode: column 80 on an 80-column mode returns
// EFI_UNSUPPORTED.
EFI_STATUS TextConsole::SetCursorPosition(UINTN Column, UINTN Row) {
  if (Column >= Columns() || Row >= Rows()) {
    return EFI_UNSUPPORTED;
  }
  mMode.CursorColumn = static_cast<INT32>(Column);
  mMode.CursorRow = static_cast<INT32>(Row);
  return EFI_SUCCESS;
}

EFI_STATUS TextConsole::EnableCursor(BOOLEAN Visible) {
  mMode.CursorVisible = Visible;
  return EFI_SUCCESS;
}

}  // namespace vp
