// Template parts of rt.h that readers of the interface need not see.
#pragma once

#include <asio/detached.hpp>

#include <future>
#include <memory>

namespace rt::detail {

template <typename T>
Task<void> fulfil(Task<T> task, std::shared_ptr<std::promise<T>> p) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      p->set_value();
    } else {
      p->set_value(co_await std::move(task));
    }
  } catch (...) {
    p->set_exception(std::current_exception());
  }
}

}  // namespace rt::detail

namespace rt {

template <typename T>
T block_on(Task<T> task) {
  detail::check_not_io("rt::block_on");
  auto p = std::make_shared<std::promise<T>>();
  auto done = p->get_future();
  asio::co_spawn(io(), detail::fulfil<T>(std::move(task), std::move(p)), asio::detached);
  return done.get();
}

}  // namespace rt
