// A file or symbolic link written complete under a temporary name in the
// folder where it will live. Dropping it removes the temporary entry, so a
// step that fails leaves nothing behind; a step that places it takes the
// name out first.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "engine/apply/step_error.h"
#include "engine/fs/fsops.h"

namespace tovik::apply {

class Temp {
 public:
  Temp() = default;
  Temp(std::shared_ptr<const fsops::Dir> folder, std::string name)
      : folder_(std::move(folder)), name_(std::move(name)) {}
  ~Temp();
  Temp(Temp&& other) noexcept;
  Temp& operator=(Temp&& other) noexcept;
  Temp(const Temp&) = delete;
  Temp& operator=(const Temp&) = delete;

  const std::shared_ptr<const fsops::Dir>& folder() const { return folder_; }
  const std::string& name() const { return name_; }
  // Gives the temporary name up: the entry now belongs to whoever placed it.
  std::string take_name();

  // The open file; none for a symbolic link, or once finished.
  fsops::File file;
  // The written file's status; none for a symbolic link.
  std::optional<fsops::Stat> stat;
  // Set once the file was flushed; `flush_error` holds a failed flush.
  bool flushed = false;
  std::optional<Error> flush_error;

 private:
  std::shared_ptr<const fsops::Dir> folder_;
  std::string name_;
};

// Makes a written temporary durable (unless already flushed) and closes its
// file. A failed flush drops it, so its entry is removed.
Stepped<Temp> finish_temp(Temp temp);

}  // namespace tovik::apply
