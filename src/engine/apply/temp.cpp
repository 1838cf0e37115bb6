/*
 * Ties a temporary entry to the life of its `Temp`: the destructor unlinks the name unless
 * `take_name` or a move emptied it first. `finish_temp` relies on this, as each error return
 * destroys its argument and so removes the entry.
 */
#include "engine/apply/temp.h"

#include <utility>

namespace tovik::apply {

Temp::~Temp() {
  file = fsops::File();
  if (folder_ && !name_.empty()) (void)folder_->unlink(name_);
}

Temp::Temp(Temp&& other) noexcept
    : file(std::move(other.file)),
      stat(std::move(other.stat)),
      flushed(other.flushed),
      flush_error(std::move(other.flush_error)),
      folder_(std::move(other.folder_)),
      name_(std::exchange(other.name_, {})) {}

Temp& Temp::operator=(Temp&& other) noexcept {
  if (this != &other) {
    // Takes over the old contents, so the former temporary is unlinked when this block ends.
    Temp gone(std::move(*this));
    file = std::move(other.file);
    stat = std::move(other.stat);
    flushed = other.flushed;
    flush_error = std::move(other.flush_error);
    folder_ = std::move(other.folder_);
    name_ = std::exchange(other.name_, {});
  }
  return *this;
}

std::string Temp::take_name() { return std::exchange(name_, {}); }

Stepped<Temp> finish_temp(Temp temp) {
  if (!temp.file.valid()) return temp;
  if (!temp.flushed) {
    if (auto flushed = fsops::full_flush(temp.file.fd()); !flushed.ok()) return StepError::from(flushed.error());
    temp.flushed = true;
  } else if (temp.flush_error) {
    // An earlier flush that failed also sets `flushed`; its error surfaces here.
    return StepError::from(*temp.flush_error);
  }
  // The status is read through the descriptor, so this comes before the close.
  auto st = fsops::fstat(temp.file);
  if (!st.ok()) return StepError::from(st.error());
  temp.stat = std::move(st).take();
  if (auto closed = temp.file.close(); !closed.ok()) return StepError::from(closed.error());
  return temp;
}

}  // namespace tovik::apply
