/*
 * Runs one factory network round with Boost.Asio on a private io_context. Resolve, connect and
 * receive are each started asynchronously and driven by RunStep, which bounds each by the step
 * limit, while the short greeting is written synchronously. Every handler stores its error code in
 * one optional that is reset before each step, so an empty optional after run_for means the step
 * did not finish in time.
 */
#include "main/kora/factory/ethernet_probe.h"

#include <boost/asio.hpp>

#include <optional>

// Namespace-scope definitions of the static constexpr members, which code before C++17 needs for
// members that are odr-used, as kGreeting and kPassPrefix are when passed by pointer.
constexpr char EthernetProbe::kGreeting[];
constexpr char EthernetProbe::kPassPrefix[];
constexpr std::chrono::milliseconds EthernetProbe::kStepLimit;

namespace {

using boost::asio::ip::tcp;

// Runs the io_context until the step's handler ran or the limit passed.
// A step still open at the limit is cancelled and its handler drained, so
// nothing of it outlives the call.
bool RunStep(boost::asio::io_context& io, const std::optional<boost::system::error_code>& done,
             std::chrono::milliseconds limit, tcp::socket* socket, tcp::resolver* resolver, std::string* error,
             const char* what) {
  // A run that ran out of work leaves the context stopped, and run_for would then return at once,
  // so each step restarts it first.
  io.restart();
  io.run_for(limit);
  // The handler has not run: cancelling makes it complete with operation_aborted, and the
  // unbounded run waits for that, so the handler never fires after the locals it captures are
  // gone.
  if (!done.has_value()) {
    if (socket != nullptr) {
      boost::system::error_code ignored;
      socket->cancel(ignored);
    }
    if (resolver != nullptr) resolver->cancel();
    io.restart();
    io.run();
    *error = std::string(what) + ": timed out";
    return false;
  }
  // The handler ran, but with an error code.
  if (*done) {
    *error = std::string(what) + ": " + done->message();
    return false;
  }
  return true;
}

}  // namespace

// Compares the first six bytes with "W9,Eth"; a shorter or empty reply compares unequal.
bool EthernetProbe::Passed(const std::string& reply) { return reply.compare(0, 6, kPassPrefix) == 0; }

bool EthernetProbe::Exchange(const std::string& host, const std::string& port, std::string* reply,
                             std::string* error, std::chrono::milliseconds stepLimit) {
  reply->clear();
  boost::asio::io_context io;
  tcp::resolver resolver(io);
  tcp::socket socket(io);

  std::optional<boost::system::error_code> done;
  tcp::resolver::results_type endpoints;
  // numeric_host and numeric_service skip name lookup, so a host or port that is not numeric fails
  // the resolve step instead of waiting on DNS.
  resolver.async_resolve(host, port, tcp::resolver::numeric_host | tcp::resolver::numeric_service,
                         [&](const boost::system::error_code& code, tcp::resolver::results_type results) {
                           done = code;
                           endpoints = std::move(results);
                         });
  if (!RunStep(io, done, stepLimit, nullptr, &resolver, error, "resolve")) return false;

  done.reset();
  boost::asio::async_connect(socket, endpoints,
                             [&](const boost::system::error_code& code, const tcp::endpoint&) { done = code; });
  if (!RunStep(io, done, stepLimit, &socket, nullptr, error, "connect")) return false;

  boost::system::error_code code;
  // sizeof - 1 leaves out the terminating zero, so five bytes are sent.
  boost::asio::write(socket, boost::asio::buffer(kGreeting, sizeof(kGreeting) - 1), code);
  if (code) {
    *error = "send: " + code.message();
    return false;
  }

  done.reset();
  // The read ends once at least kReplyLength (6) bytes came, so a single read may bring more, up
  // to the buffer's 64.
  char received[64] = {};
  size_t length = 0;
  boost::asio::async_read(socket, boost::asio::buffer(received), boost::asio::transfer_at_least(kReplyLength),
                          [&](const boost::system::error_code& result, size_t count) {
                            done = result;
                            length = count;
                          });
  const bool read = RunStep(io, done, stepLimit, &socket, nullptr, error, "receive");
  // A peer that closes after its reply ends the read with "end of file":
  // what came is still the reply.
  if (!read && !(done.has_value() && *done == boost::asio::error::eof && length >= kReplyLength)) return false;
  reply->assign(received, length);
  // Clears the reason RunStep set in the end-of-file case above.
  error->clear();
  return true;
}
