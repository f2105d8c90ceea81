#include "core/files/split_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>
#include <utility>

#include "core/files/kernel_copy.h"
#include "core/files/names.h"
#include "core/files/positioned_io.h"
#include "core/format/limits.h"

namespace gemftools {

std::string SplitWriter::filename(int n) const { return splitfilename(base_, n); }

// Creates a staged file for writing through buf, a buffer of WRITE_BUFFER bytes allocated on first
// use. The C library takes the size of a buffer it allocates itself from the file system's block
// size (a few KB, a system call per tile or two), so the set supplies its own. Without the memory
// the stream keeps the library's buffer: slower, the same bytes.
FILE* SplitWriter::createfile(const std::string& file, std::unique_ptr<char[]>& buf) {
  if (file.size() >= NAME_SIZE) return nullptr;
  staged_.emplace_back();
  FILE* f = createstaged(file, staged_.back());
  if (f == nullptr) {
    staged_.pop_back();
    return nullptr;
  }
  if (buf == nullptr) buf.reset(new (std::nothrow) char[WRITE_BUFFER]);
  if (buf != nullptr) std::setvbuf(f, buf.get(), _IOFBF, WRITE_BUFFER);
  return f;
}

bool SplitWriter::create(const std::string& name, Log& log, uint64_t splitlimit) {
  log_ = &log;
  splitlimit_ = splitlimit;
  fp_ = nullptr;
  first_.reset();
  split_.reset();
  lostfile_.clear();
  staged_.clear();
  fno_ = 0;
  fileofs_ = 0;
  base_ = stripextension(name);
  if (base_.size() >= NAME_SIZE) {
    base_.resize(NAME_SIZE - 1);
    return false;
  }
  first_.reset(createfile(filename(0), firstbuf_));
  if (first_ == nullptr) return false;
  fp_ = first_.get();
  return true;
}

Fault SplitWriter::writefirst(std::span<const uint8_t> bytes) {
  errno = 0;
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), first_.get()) != bytes.size()) {
    return writefailed(filename(0));
  }
  fileofs_ = bytes.size();
  return {};
}

void SplitWriter::trace(uint32_t len) const {
  if (log_ != nullptr && log_->dumplevel() > 1) {
    log_->printf("writing to %llx, len %x\n", static_cast<unsigned long long>(fileofs_), len);
  }
}

bool SplitWriter::prepareappend(uint32_t len, Fault& fault) {
  // After a split file could not be created the set has no file to write to; later tiles are
  // lost the same way instead of being written to the wrong place.
  if (fp_ == nullptr) return false;
  if (Fault f = endrun()) {
    fault = std::move(f);
    return false;
  }
  if (fileofs_ + len >= splitlimit_) {
    // A split file is finished here: its last buffered bytes reach the disk as it is closed, so a
    // failure to close is a failed write.
    if (fno_ != 0) {
      errno = 0;
      if (std::fclose(split_.release()) != 0) {
        fp_ = nullptr;
        fault = writefailed(filename(fno_));
        return false;
      }
    }
    fp_ = nullptr;
    fno_++;
    std::string file = filename(fno_);
    split_.reset(createfile(file, splitbuf_));
    if (split_ == nullptr) {
      if (log_ != nullptr) log_->printf("Cannot open output file: %s\n", file.c_str());
      lostfile_ = file;
      return false;
    }
    fp_ = split_.get();
    if (log_ != nullptr)
      log_->printf("Writing to %s, prev fileofs=%llx, cur len=%x\n", file.c_str(),
                   static_cast<unsigned long long>(fileofs_), len);
    fileofs_ = 0;
  }
  return true;
}

uint32_t SplitWriter::append(const uint8_t* buf, uint32_t len, Fault& fault) {
  trace(len);
  if (!prepareappend(len, fault)) return 0;
  errno = 0;
  if (len > 0 && std::fwrite(buf, 1, len, fp_) != len) {
    fault = writefailed(filename(fno_));
    return 0;
  }
  fileofs_ += len;
  return len;
}

uint32_t SplitWriter::appendfrom(const FileBytes& from, uint32_t len, Fault& fault) {
  trace(len);
  if (fp_ != nullptr && run_.len != 0 && fileofs_ + len < splitlimit_ && from.fd == run_.fd &&
      from.pos == run_.pos + run_.len) {
    run_.len += len;
    fileofs_ += len;
    return len;
  }
  if (!prepareappend(len, fault)) return 0;
  run_ = Run{from.fd, from.pos, fileofs_, len};
  fileofs_ += len;
  return len;
}

namespace {

// Runs go through memory in pieces of this size.
constexpr uint64_t RUN_PIECE = uint64_t{256} << 10;

}  // namespace

Fault SplitWriter::endrun() {
  if (run_.len == 0) return {};
  const Run run = std::exchange(run_, Run{});
  const auto end = static_cast<off_t>(run.at + run.len);
  const int out = ::fileno(fp_);
  // Where the kernel's copy suits the run (kernel_copy.h) it writes at the run's place beside the
  // stream, whose buffered bytes go first, and what it does not copy (between files it cannot
  // copy, after a failed copy) goes through memory to the same place. Otherwise the run goes
  // through memory and the stream, which stands at the run's place: nothing was written after it.
  const bool bykernel = kernelcopysuits(out, run.pos, run.at, run.len);
  uint64_t done = 0;
  if (bykernel) {
    errno = 0;
    if (std::fflush(fp_) != 0) return writefailed(filename(fno_));
    done = kernelcopy(run.fd, run.pos, out, run.at, run.len).bytes;
  }
  if (done < run.len) {
    // Room for the rest of the run, or for a piece of it.
    const uint64_t room = std::min(run.len - done, RUN_PIECE);
    if (!reserveblob(runbuf_, room))
      return readnomemory(static_cast<uint32_t>(room), run.pos + done);
  }
  while (done < run.len) {
    const uint64_t piece = std::min(run.len - done, RUN_PIECE);
    uint8_t* bytes = runbuf_.data.get();
    const uint64_t got = preadall(run.fd, {bytes, static_cast<size_t>(piece)}, run.pos + done);
    errno = 0;
    const bool written =
        got == 0 || (bykernel ? pwriteall(out, {bytes, static_cast<size_t>(got)}, run.at + done)
                              : std::fwrite(bytes, 1, got, fp_) == got);
    if (!written) return writefailed(filename(fno_));
    if (got < piece) break;  // the file has become shorter
    done += piece;
  }
  // After the kernel's writes, or a run cut short by its file's end, the stream goes on after it.
  errno = 0;
  if ((bykernel || done < run.len) && ::fseeko(fp_, end, SEEK_SET) != 0)
    return writefailed(filename(fno_));
  return {};
}

Fault SplitWriter::finish(std::span<const uint8_t> header) {
  std::string file0 = filename(0);
  if (fp_ != nullptr)
    if (Fault f = endrun()) return f;
  errno = 0;
  if (std::fseek(first_.get(), 0, SEEK_SET) != 0) return writefailed(file0);
  errno = 0;
  if (!header.empty() &&
      std::fwrite(header.data(), 1, header.size(), first_.get()) != header.size()) {
    return writefailed(file0);
  }
  errno = 0;
  if (std::fclose(first_.release()) != 0) return writefailed(file0);
  if (split_ != nullptr) {
    std::string last = filename(fno_);
    errno = 0;
    if (std::fclose(split_.release()) != 0) return writefailed(last);
  }
  fp_ = nullptr;
  if (!lostfile_.empty()) {
    staged_.clear();
    return tileslost(lostfile_, file0);
  }
  // Complete: the files take their names now, replacing the earlier map of the same name.
  errno = 0;
  std::string failed = commitstaged(staged_);
  if (!failed.empty()) {
    staged_.clear();
    return writefailed(failed);
  }
  return {};
}

std::vector<UniqueFd> SplitWriter::takefiles() {
  std::vector<UniqueFd> files;
  for (StagedFile& f : staged_) files.emplace_back(std::exchange(f.fd, -1));
  staged_.clear();
  return files;
}

}  // namespace gemftools
