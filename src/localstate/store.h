// The data directory of small JSON records (journals, receipts, the device
// identity). One process owns it at a time through a lock on ".owner.lock";
// every write replaces a record atomically through a ".journal-" file.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace localstate {

// The fixed error of a directory owned by another process.
const base::Error& ErrInUse();  // "此数据目录已被另一个Korvelin进程使用"

// Records larger than this are treated as damaged.
inline constexpr std::size_t kMaxRecord = 262144;

class Store {
 public:
  // Creates the directory (0700) and takes its lock, then removes the
  // ".journal-" files that earlier writes cut short by a crash left behind.
  static base::Error Open(const std::string& dir, std::unique_ptr<Store>& out);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& Dir() const { return dir_; }

  // Fills out from the record. A missing record is the OS's not-found error
  // (base::IsNotFound); damage is "本地操作记录损坏，未继续写入" or
  // "本地操作记录包含多余内容".
  base::Error ReadJSON(std::string_view name, nlohmann::ordered_json& out) const;
  // Replaces the record with v's compact JSON in one step.
  base::Error WriteJSON(std::string_view name, const nlohmann::ordered_json& v) const;
  // Deletes the record; a missing record is no error.
  base::Error Remove(std::string_view name) const;
  // Releases the directory; a second call does nothing.
  base::Error Close();

  // Typed forms for records with fromJson/toJson (include base/json.h to use).
  template <class T>
  base::Error Read(std::string_view name, T& out) const;
  template <class T>
  base::Error Write(std::string_view name, const T& v) const;

 private:
  struct Lock;
  explicit Store(std::string dir);
  base::Error path(std::string_view name, std::string& out) const;

  std::string dir_;
  std::mutex mu_;  // guards lock_ against two closes at once
  std::unique_ptr<Lock> lock_;
};

// "本地操作记录损坏，未继续写入": the record could not be decoded.
const base::Error& ErrDamaged();
// "本地操作记录包含多余内容"
const base::Error& ErrExtra();
// "无效的本地记录名称"
const base::Error& ErrBadName();

}  // namespace localstate
