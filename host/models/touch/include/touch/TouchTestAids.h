// What the host tests put in front of the touch controller model: a controller that stops answering its
// address (taken off the bus, or hung after a number of flash commands), and attention reports answered
// in front of every data report. The platform's bus talks to the aids; the aids pass everything they do
// not decide themselves to the model, which keeps only the chip.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <model/I2c.h>

#include "touch/TouchController.h"

namespace touch {

class TouchTestAids : public model::I2cTarget {
 public:
  explicit TouchTestAids(TouchController &Controller) : mController(Controller) {}

  bool Event(model::I2cEvent Event) override;
  bool Send(uint8_t Byte) override;
  uint8_t Receive() override;

  TouchController &Controller() { return mController; }
  // Whether the controller answers its address at all.
  void SetPresent(bool Present) { mPresent = Present; }
  // Once the controller has taken Count flash commands (refused ones included) it stops answering its
  // address for good. 0: never.
  void HangAfterFlashCommands(size_t Count) { mHangAfter = Count; }
  // Attention reports (0x0C) answered at the input register in front of every data report.
  void SetAttentionBeforeData(unsigned Count) { mAttentionBeforeData = Count; }
  // Attention reports answered so far.
  uint64_t AttentionReports() const { return mAttentionReports; }

 private:
  bool Answering();
  bool InputRead() const;
  void StartInputRead();

  TouchController &mController;
  bool mPresent = true;
  size_t mHangAfter = 0;
  unsigned mAttentionBeforeData = 0;
  uint64_t mAttentionReports = 0;
  // The transaction on the wire.
  bool mWriting = false;
  std::vector<uint8_t> mWritten;
  // An input read the aids answer themselves (an attention report, or a data report held back).
  bool mAnswering = false;
  std::vector<uint8_t> mAnswer;
  size_t mAnswerAt = 0;
  // A data report taken from the controller and held back behind attention reports.
  std::vector<uint8_t> mHeld;
  unsigned mAttentionLeft = 0;
};

}  // namespace touch
