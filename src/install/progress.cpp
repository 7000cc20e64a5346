/*
 * Every read and write of the tracker's record happens under its mutex. Begin refuses a second run
 * while State is one of the five running states, and Finish is a Set that turns the record into
 * "done" or "failed".
 */
#include "install/progress.h"

#include "install/progress_json.h"

namespace install {

bool Progress::Running() const {
  return State == "checking" || State == "downloading" || State == "verifying" ||
         State == "installing" || State == "restarting";
}

bool Tracker::Begin() {
  std::lock_guard<std::mutex> lock(mu_);
  if (p_.Running()) return false;
  // Clears the Version, Done, Total and Error left by the previous run before it is marked as
  // checking.
  p_ = Progress{};
  p_.State = "checking";
  return true;
}

void Tracker::Set(const std::function<void(Progress&)>& fn) {
  std::lock_guard<std::mutex> lock(mu_);
  fn(p_);
}

Progress Tracker::Get() const {
  std::lock_guard<std::mutex> lock(mu_);
  return p_;
}

void Tracker::Finish(const base::Error& err) {
  Set([&err](Progress& p) {
    if (err) {
      p.State = "failed";
      p.Error = err.Message();
    } else {
      p.State = "done";
      p.Error.clear();
    }
  });
}

base::json::Value toJson(const Progress& p) {
  return base::json::Object()
      .PutOmitEmpty("state", p.State)
      .PutOmitEmpty("version", p.Version)
      .PutOmitEmpty("done", p.Done)
      .PutOmitEmpty("total", p.Total)
      .PutOmitEmpty("error", p.Error)
      .Build();
}

}  // namespace install
