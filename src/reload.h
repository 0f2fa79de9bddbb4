#pragma once
// Reloading the served site: the whole site is loaded again off the serving threads and, when
// every step succeeds, made current at once; when one fails, the site served so far stays as it
// was (its cached pages included) and the log says what failed and how to fix it.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "site.h"

namespace app {

// Asks the process's reloader for a reload, from any thread (a signal, the file watcher, a
// timer), and returns at once. Requests made while a reload runs are met by one more reload
// after it. Does nothing while no Reloader runs.
void RequestReload();

class Reloader {
 public:
  // Run on the reloader's thread after a new site is made current and the "reloaded" line is
  // logged: what lives outside the site follows it (the refresher, the file watcher).
  using SwapHook = std::function<void(const Site& before, const Site& after)>;

  // `serving` names the address the listener serves, for the messages about listener settings.
  // The reloader's thread starts at once; RequestReload reaches this one until it is destroyed.
  Reloader(CurrentSite& current, std::string serving, SwapHook onSwap = {});
  ~Reloader();  // lets a reload in progress finish, then stops the thread
  Reloader(const Reloader&) = delete;
  Reloader& operator=(const Reloader&) = delete;

  void Request();

  // Loads the site again on the calling thread and makes it current if every step succeeds;
  // returns whether it did. Logs one line for the outcome.
  bool ReloadNow();

 private:
  void run();

  CurrentSite& current_;
  std::string serving_;
  SwapHook onSwap_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool requested_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace app
