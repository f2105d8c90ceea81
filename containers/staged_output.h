// An output written under a temporary name beside its final one and renamed into place only when it
// is complete: for outputs that need a name while they are written (a SQLite database, which opens
// its file by name) and for folders. Single files that can be written without a name go through
// core/staged_file instead.
//
// The temporary name is "<final>.~<pid>.<token>", created exclusively. An output already standing
// at the final name is refused unless replacing it was asked for, both before anything is written
// and in the final rename itself (which never replaces when not asked). A folder that replaces an
// earlier one moves that one aside under a temporary name, takes its place and then removes it.
// Every path that does not commit removes what was written.
#pragma once

#include <string>

#include "containers/tileset.h"

namespace gemftools {

enum class StagedShape : uint8_t { file, folder };

class StagedOutput {
 public:
  // Creates the temporary file (empty) or folder for final. Fails with output_exists when
  // something stands at final and replace is false, and with output_unwritable when the
  // temporary cannot be created (or final is a folder where a file is to go).
  static TileSetResult<StagedOutput> create(const std::string& final, StagedShape shape,
                                            bool replace);

  StagedOutput(StagedOutput&& o) noexcept;
  StagedOutput& operator=(StagedOutput&& o) noexcept;
  StagedOutput(const StagedOutput&) = delete;
  StagedOutput& operator=(const StagedOutput&) = delete;
  ~StagedOutput();  // removes the temporary unless it was committed

  // Where to write: the temporary file or folder.
  const std::string& path() const { return temp_; }
  const std::string& final() const { return final_; }

  // Renames the finished output into place (see above). On failure the temporary is removed and
  // an earlier output at the final name is left as it was.
  TileSetStatus commit();

  // Removes the temporary now.
  void discard();

 private:
  StagedOutput(std::string final, std::string temp, StagedShape shape, bool replace)
      : final_(std::move(final)), temp_(std::move(temp)), shape_(shape), replace_(replace) {}

  std::string final_;
  std::string temp_;  // "" once committed or discarded
  StagedShape shape_ = StagedShape::file;
  bool replace_ = false;
};

}  // namespace gemftools
