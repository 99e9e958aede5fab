#include "bridge/redirsession.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <usbredirparser.h>

namespace klab {
namespace {

using vusb::wire::Op;

constexpr int kNoDevice = -4, kTimeout = -7, kOverflow = -8, kPipe = -9;
// A bulk IN transfer waits for the device in slices this long, so that the bulk OUT
// transfers and control requests that share the device connection are not held up.
constexpr unsigned kInSliceMs = 10;
// The most a bulk OUT transfer hands the device at once (a multiple of every packet size).
constexpr uint64_t kOutSlice = 64 * 1024;

RedirSession* Self(void* priv) { return static_cast<RedirSession*>(priv); }

// A status without a case of its own becomes a plain I/O error. For example, -9 reaches the guest
// as a stall, which it can clear, while -1 arrives as ioerror.
uint8_t RedirStatus(int libusb_status) {
  switch (libusb_status) {
    case 0: return usb_redir_success;
    case kTimeout: return usb_redir_timeout;
    case kOverflow: return usb_redir_babble;
    case kPipe: return usb_redir_stall;
    default: return usb_redir_ioerror;
  }
}

// Returns a connected socket that the caller owns, or -1. The path must leave room for the
// terminating zero that the zeroed address supplies: with Linux's 108-byte sun_path, 107
// characters fit and 108 are refused.
int ConnectPort(const std::string& path) {
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) return -1;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  // Set only after connect, so that connect itself waits for its result. The parser keeps reading
  // until its callback returns 0, so on a blocking socket the io thread would hang there with
  // answers still queued.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// --- The parser's C callbacks, each handing over to the session.
void CbLog(void* priv, int level, const char* message) { Self(priv)->Log(level, message); }
int CbRead(void* priv, uint8_t* data, int count) { return Self(priv)->ReadSocket(data, count); }
int CbWrite(void* priv, uint8_t* data, int count) { return Self(priv)->WriteSocket(data, count); }
void CbHello(void* priv, usb_redir_hello_header*) { Self(priv)->OnHello(); }
void CbReset(void* priv) { Self(priv)->OnReset(); }
void CbSetConfiguration(void* priv, uint64_t id, usb_redir_set_configuration_header* header) {
  Self(priv)->OnSetConfiguration(id, header->configuration);
}
void CbGetConfiguration(void* priv, uint64_t id) { Self(priv)->OnGetConfiguration(id); }
void CbSetAltSetting(void* priv, uint64_t id, usb_redir_set_alt_setting_header* header) {
  Self(priv)->OnSetAltSetting(id, header->interface, header->alt);
}
void CbGetAltSetting(void* priv, uint64_t id, usb_redir_get_alt_setting_header* header) {
  Self(priv)->OnGetAltSetting(id, header->interface);
}
void CbCancel(void* priv, uint64_t id) { Self(priv)->OnCancel(id); }
void CbControl(void* priv, uint64_t id, usb_redir_control_packet_header* header, uint8_t* data, int size) {
  Self(priv)->OnControl(id, *header, data, size);
}
void CbBulk(void* priv, uint64_t id, usb_redir_bulk_packet_header* header, uint8_t* data, int size) {
  Self(priv)->OnBulk(id, *header, data, size);
}
// The device has no isochronous or interrupt endpoints and no streams: such requests are
// answered by the guest side's own checks before they reach here, and dropped if not.
void CbIgnoreIso(void*, uint64_t, usb_redir_start_iso_stream_header*) {}
void CbIgnoreIsoStop(void*, uint64_t, usb_redir_stop_iso_stream_header*) {}
void CbIgnoreIntr(void*, uint64_t, usb_redir_start_interrupt_receiving_header*) {}
void CbIgnoreIntrStop(void*, uint64_t, usb_redir_stop_interrupt_receiving_header*) {}
void CbIgnoreStreams(void*, uint64_t, usb_redir_alloc_bulk_streams_header*) {}
void CbIgnoreStreamsFree(void*, uint64_t, usb_redir_free_bulk_streams_header*) {}
void CbIgnoreBulkRecv(void*, uint64_t, usb_redir_start_bulk_receiving_header*) {}
void CbIgnoreBulkRecvStop(void*, uint64_t, usb_redir_stop_bulk_receiving_header*) {}
void CbIgnoreIsoPacket(void*, uint64_t, usb_redir_iso_packet_header*, uint8_t*, int) {}
void CbIgnoreIntrPacket(void*, uint64_t, usb_redir_interrupt_packet_header*, uint8_t*, int) {}
void CbIgnoreFilterReject(void*) {}
void CbIgnoreFilter(void*, usbredirfilter_rule*, int) {}
void CbIgnoreDisconnectAck(void*) {}

// The parser needs real locks because both threads use it: the io thread reads and flushes while
// the worker queues answers.
void* CbAllocLock() { return new std::mutex; }
void CbLock(void* lock) { static_cast<std::mutex*>(lock)->lock(); }
void CbUnlock(void* lock) { static_cast<std::mutex*>(lock)->unlock(); }
void CbFreeLock(void* lock) { delete static_cast<std::mutex*>(lock); }

}  // namespace

// The port is connected before the device is opened, so each later failure up to the claim goes
// through Fail, which closes that connection again.
RedirSession::RedirSession(DeviceInfo device, const std::string& vusb_socket, const std::string& port_socket,
                           bool verbose)
    : device_(std::move(device)), verbose_(verbose), vusb_(vusb_socket) {
  socket_ = ConnectPort(port_socket);
  if (socket_ < 0) throw std::runtime_error("cannot connect to " + port_socket + ": " + std::strerror(errno));
  // The device is claimed for the whole time it is on this port: a real device never
  // learns when a host program claims or releases its interface. A kernel driver the
  // scenario binds is the lab's stand-in for a host-side driver; here the guest's own
  // kernel plays that part (see the runner's --kernel-driver), so the stand-in goes.
  int opened = vusb_.Call(Op::Open, device_.instance, 0, 0, nullptr, 0);
  if (!vusb_.ok() || opened == kNoDevice) Fail(device_.name + " left the bus");
  if (vusb_.Call(Op::KernelActive, device_.instance, 0, 0, nullptr, 0) == 1) {
    vusb_.Call(Op::Detach, device_.instance, 0, 0, nullptr, 0);
  }
  int claimed = vusb_.Call(Op::Claim, device_.instance, 0, 0, nullptr, 0);
  if (claimed != 0) Fail(device_.name + ": cannot claim its interface (" + std::to_string(claimed) + ")");
  // The eventfd and the parser must exist before the threads start, since both threads use them
  // without checking that they are ready.
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  SetUpParser();
  io_ = std::thread([this] { IoLoop(); });
  worker_ = std::thread([this] { WorkLoop(); });
}

// A constructor that throws gets no destructor call, so the socket has to be closed here. The bus
// connection closes itself as a member that is already built.
void RedirSession::Fail(const std::string& why) {
  close(socket_);
  socket_ = -1;
  throw std::runtime_error(why);
}

// Both threads are joined before anything is released: the worker may still be queuing a reply in
// the parser, and the io thread does a last flush through the socket as it leaves.
RedirSession::~RedirSession() {
  stopping_ = true;
  work_.notify_all();
  Wake();
  if (worker_.joinable()) worker_.join();
  if (io_.joinable()) io_.join();
  if (parser_) usbredirparser_destroy(parser_);
  if (socket_ >= 0) close(socket_);
  if (wake_ >= 0) close(wake_);
}

// Runs before the threads start, so the parser is filled in without a lock. The init call also
// queues this end's hello, which the io thread sends on its first rounds.
void RedirSession::SetUpParser() {
  parser_ = usbredirparser_create();
  if (!parser_) throw std::runtime_error("out of memory");
  parser_->priv = this;
  parser_->log_func = CbLog;
  parser_->read_func = CbRead;
  parser_->write_func = CbWrite;
  parser_->hello_func = CbHello;
  parser_->reset_func = CbReset;
  parser_->set_configuration_func = CbSetConfiguration;
  parser_->get_configuration_func = CbGetConfiguration;
  parser_->set_alt_setting_func = CbSetAltSetting;
  parser_->get_alt_setting_func = CbGetAltSetting;
  parser_->cancel_data_packet_func = CbCancel;
  parser_->control_packet_func = CbControl;
  parser_->bulk_packet_func = CbBulk;
  parser_->start_iso_stream_func = CbIgnoreIso;
  parser_->stop_iso_stream_func = CbIgnoreIsoStop;
  parser_->start_interrupt_receiving_func = CbIgnoreIntr;
  parser_->stop_interrupt_receiving_func = CbIgnoreIntrStop;
  parser_->alloc_bulk_streams_func = CbIgnoreStreams;
  parser_->free_bulk_streams_func = CbIgnoreStreamsFree;
  parser_->start_bulk_receiving_func = CbIgnoreBulkRecv;
  parser_->stop_bulk_receiving_func = CbIgnoreBulkRecvStop;
  parser_->iso_packet_func = CbIgnoreIsoPacket;
  parser_->interrupt_packet_func = CbIgnoreIntrPacket;
  parser_->filter_reject_func = CbIgnoreFilterReject;
  parser_->filter_filter_func = CbIgnoreFilter;
  parser_->device_disconnect_ack_func = CbIgnoreDisconnectAck;
  parser_->alloc_lock_func = CbAllocLock;
  parser_->lock_func = CbLock;
  parser_->unlock_func = CbUnlock;
  parser_->free_lock_func = CbFreeLock;
  // The capabilities match fields filled in elsewhere: the device version in OnHello,
  // max_packet_size in AnnounceDevice and length_high in the bulk packets. A field takes effect
  // only when the guest side has the capability too.
  uint32_t caps[USB_REDIR_CAPS_SIZE] = {};
  for (int cap : {usb_redir_cap_connect_device_version, usb_redir_cap_ep_info_max_packet_size, usb_redir_cap_64bits_ids,
                  usb_redir_cap_32bits_bulk_length}) {
    usbredirparser_caps_set_cap(caps, cap);
  }
  // The flag makes this end the USB host side. Without the flag that hands write buffers over,
  // they stay the parser's, so WriteSocket must not free them.
  usbredirparser_init(parser_, "orvek-kernel-lab", caps, USB_REDIR_CAPS_SIZE, usbredirparser_fl_usb_host);
  Wake();
}

// Lower levels are more severe, so errors and warnings are printed even without verbose.
void RedirSession::Log(int level, const char* message) {
  if (verbose_ || level <= usbredirparser_warning) {
    std::fprintf(stderr, "usbredir-bridge: %s: %s\n", device_.name.c_str(), message);
  }
}

// Follows the parser's convention: a positive count is data, 0 means nothing for now and a
// negative value ends the connection. A recv result of 0 is an orderly close and must therefore
// become -1, or it would pass for an idle socket.
int RedirSession::ReadSocket(uint8_t* data, int count) {
  ssize_t got = recv(socket_, data, static_cast<size_t>(count), 0);
  if (got > 0) return static_cast<int>(got);
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
  return -1;  // the guest side closed the connection
}

// A short count is fine, as the parser keeps the rest for its next write. MSG_NOSIGNAL turns a
// closed peer into an error return instead of SIGPIPE.
int RedirSession::WriteSocket(uint8_t* data, int count) {
  ssize_t sent = send(socket_, data, static_cast<size_t>(count), MSG_NOSIGNAL);
  if (sent >= 0) return static_cast<int>(sent);
  return errno == EAGAIN || errno == EINTR ? 0 : -1;
}

// Makes the io thread's poll return, so that it sees output queued by the worker. Without it an
// answer could sit until the 100 ms poll timeout.
void RedirSession::Wake() {
  uint64_t one = 1;
  if (wake_ >= 0) (void)!write(wake_, &one, sizeof one);
}

// Ends the session from either thread. It only sets the flag and leaves joining and closing to the
// destructor, which Bridge reaches when it sees finished().
void RedirSession::Finish() {
  finished_ = true;
  work_.notify_all();
}

void RedirSession::IoLoop() {
  while (!stopping_ && !finished_) {
    pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_, POLLIN, 0}};
    // POLLOUT is asked for only while output is queued; an idle socket is nearly always writable
    // and would make poll return at once, over and over.
    if (usbredirparser_has_data_to_write(parser_)) fds[0].events |= POLLOUT;
    if (poll(fds, 2, 100) < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) {
      // Reading resets the eventfd's counter, however many wakes were added up in it. Left unread,
      // it would stay readable and the loop would spin.
      uint64_t count;
      (void)!read(wake_, &count, sizeof count);
    }
    // Hangups and errors go through the read as well, so that closing is detected in one place.
    // The callbacks run inside this call, on the io thread.
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) && usbredirparser_do_read(parser_) != 0) {
      Finish();
      break;
    }
    // Checked afresh instead of looking at POLLOUT, because the callbacks just run may have queued
    // answers. If the socket is full, the write callback returns 0 and the rest waits for the next
    // round.
    if (usbredirparser_has_data_to_write(parser_) && usbredirparser_do_write(parser_) != 0) {
      Finish();
      break;
    }
  }
  // What is still queued (a last answer) goes out before the connection closes.
  fcntl(socket_, F_SETFL, fcntl(socket_, F_GETFL) & ~O_NONBLOCK);
  // Skipped after Finish, when the guest side or the device is already gone.
  if (!finished_) usbredirparser_do_write(parser_);
}

// The device as a host side announces it: interfaces and endpoints first, then connect.
void RedirSession::AnnounceDevice() {
  usb_redir_interface_info_header interfaces{};
  interfaces.interface_count = 1;
  interfaces.interface_class[0] = device_.interface_class;
  interfaces.interface_subclass[0] = device_.interface_subclass;
  interfaces.interface_protocol[0] = device_.interface_protocol;
  usbredirparser_send_interface_info(parser_, &interfaces);

  usb_redir_ep_info_header endpoints{};
  // Slots that no endpoint fills must read as invalid, because a zeroed type would mean a control
  // endpoint.
  std::memset(endpoints.type, usb_redir_type_invalid, sizeof endpoints.type);
  endpoints.type[0] = endpoints.type[16] = usb_redir_type_control;
  // Endpoint 0 takes a slot for each direction, 0 for OUT and 16 for IN. Speed codes from 4 up are
  // SuperSpeed, the same limit Bridge uses to choose the bus.
  endpoints.max_packet_size[0] = endpoints.max_packet_size[16] = device_.speed >= 4 ? 512 : 64;
  for (const Endpoint& endpoint : device_.endpoints) {
    // The direction bit moves from bit 7 to bit 4, so OUT endpoints use slots 0 to 15 and IN
    // endpoints 16 to 31. Address 0x81 gives 0x10 | 1 = 17, and address 0x02 gives 2.
    int index = ((endpoint.address & 0x80) >> 3) | (endpoint.address & 0x0f);
    endpoints.type[index] = usb_redir_type_bulk;
    endpoints.max_packet_size[index] = endpoint.max_packet;
  }
  usbredirparser_send_ep_info(parser_, &endpoints);
}

void RedirSession::OnHello() {
  AnnounceDevice();
  usb_redir_device_connect_header connect{};
  connect.speed = RedirSpeed(device_.speed);
  connect.vendor_id = device_.vendor_id;
  connect.product_id = device_.product_id;
  connect.device_version_bcd = 0x0100;
  usbredirparser_send_device_connect(parser_, &connect);
}

void RedirSession::OnSetConfiguration(uint64_t id, uint8_t configuration) {
  AnnounceDevice();
  usb_redir_configuration_status_header status{};
  // Configurations 0 and 1 are accepted. Any other stalls and reports 1 as the current one: a
  // request for 2 is answered with stall and 1.
  status.status = configuration <= 1 ? usb_redir_success : usb_redir_stall;
  status.configuration = configuration <= 1 ? configuration : 1;
  usbredirparser_send_configuration_status(parser_, id, &status);
}

void RedirSession::OnGetConfiguration(uint64_t id) {
  usb_redir_configuration_status_header status{usb_redir_success, 1};
  usbredirparser_send_configuration_status(parser_, id, &status);
}

// There is one interface with one setting, so only interface 0 with setting 0 succeeds. The answer
// needs no call to the device and is queued straight from the io thread.
void RedirSession::OnSetAltSetting(uint64_t id, uint8_t interface, uint8_t alt) {
  bool known = interface == 0 && alt == 0;
  usb_redir_alt_setting_status_header status{known ? uint8_t{usb_redir_success} : uint8_t{usb_redir_stall}, interface,
                                             0};
  usbredirparser_send_alt_setting_status(parser_, id, &status);
}

void RedirSession::OnGetAltSetting(uint64_t id, uint8_t interface) {
  usb_redir_alt_setting_status_header status{interface == 0 ? uint8_t{usb_redir_success} : uint8_t{usb_redir_stall},
                                             interface, 0};
  usbredirparser_send_alt_setting_status(parser_, id, &status);
}

// Only notes the id. The worker sends the cancelled answer, either in NextJob when the transfer
// reaches the front or in RunBulkIn when the device answered first.
void RedirSession::OnCancel(uint64_t id) {
  std::lock_guard lock(mu_);
  cancelled_.insert(id);
  work_.notify_all();
}

// A port reset reaches the device in order with the requests before it: it forgets its
// protocol state, as a real device does (it runs on the worker, which owns the channel).
void RedirSession::OnReset() {
  Job job{0, false, 0, 0, {}, {}};
  job.reset = true;
  std::lock_guard lock(mu_);
  jobs_.push_back(std::move(job));
  work_.notify_all();
}

void RedirSession::OnControl(uint64_t id, const usb_redir_control_packet_header& header, uint8_t* data, int size) {
  Job job{id, true, header.endpoint, header.length, {}, {}};
  // Value and index are stored low byte first, as in a USB setup packet, and RunControl joins them
  // again. A value of 0x0302 is kept as 0x02, 0x03.
  job.setup = {header.request,
               header.requesttype,
               static_cast<uint8_t>(header.value & 0xff),
               static_cast<uint8_t>(header.value >> 8),
               static_cast<uint8_t>(header.index & 0xff),
               static_cast<uint8_t>(header.index >> 8)};
  // The callback owns the packet data, so it is copied into the job and then given back through
  // the parser's own free function.
  if (data) {
    job.data.assign(data, data + size);
    usbredirparser_free_packet_data(parser_, data);
  }
  std::lock_guard lock(mu_);
  jobs_.push_back(std::move(job));
  work_.notify_all();
}

void RedirSession::OnBulk(uint64_t id, const usb_redir_bulk_packet_header& header, uint8_t* data, int size) {
  uint32_t length = header.length;
  // The upper half of the length is valid only if both ends have the capability. With length
  // 0x2345 and length_high 1 the transfer is 0x12345 bytes.
  if (usbredirparser_peer_has_cap(parser_, usb_redir_cap_32bits_bulk_length) &&
      usbredirparser_have_cap(parser_, usb_redir_cap_32bits_bulk_length)) {
    length |= static_cast<uint32_t>(header.length_high) << 16;
  }
  Job job{id, false, header.endpoint, length, {}, {}};
  if (data) {
    job.data.assign(data, data + size);
    usbredirparser_free_packet_data(parser_, data);
  }
  std::lock_guard lock(mu_);
  // IN transfers get a queue of their own because they may wait long for the device, while control
  // and OUT jobs must keep their order and go ahead of them.
  if (header.endpoint & 0x80)
    pending_in_.push_back(std::move(job));
  else
    jobs_.push_back(std::move(job));
  work_.notify_all();
}

// With null data only the header goes out, and its length still tells the guest how many bytes of
// an OUT transfer were taken.
void RedirSession::ReplyBulk(const Job& job, uint8_t status, const uint8_t* data, uint32_t size) {
  usb_redir_bulk_packet_header header{};
  header.endpoint = job.endpoint;
  header.status = status;
  header.length = static_cast<uint16_t>(size & 0xffff);
  header.length_high = static_cast<uint16_t>(size >> 16);
  usbredirparser_send_bulk_packet(parser_, job.id, &header, const_cast<uint8_t*>(data),
                                  data ? static_cast<int>(size) : 0);
  Wake();
}

// Takes the next control request or bulk OUT transfer, else the oldest bulk IN transfer;
// answers cancelled IN transfers on the way. False when the session ends.
bool RedirSession::NextJob(Job& job, bool& is_in) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (stopping_ || finished_) return false;
    std::vector<Job> dropped;
    while (!pending_in_.empty() && cancelled_.count(pending_in_.front().id)) {
      cancelled_.erase(pending_in_.front().id);
      dropped.push_back(std::move(pending_in_.front()));
      pending_in_.pop_front();
    }
    // A bulk OUT transfer the guest cancelled before the device took it never reaches the
    // wire, as with a host controller whose queued transfer was unlinked (the kernel cancels
    // every transfer of a process that dies): its data must not reach the device either.
    while (!jobs_.empty() && !jobs_.front().control && !jobs_.front().reset && cancelled_.count(jobs_.front().id)) {
      cancelled_.erase(jobs_.front().id);
      dropped.push_back(std::move(jobs_.front()));
      jobs_.pop_front();
    }
    if (!dropped.empty()) {
      // Answered outside the lock: the parser takes its own lock to queue the answer.
      lock.unlock();
      for (const Job& gone : dropped) ReplyBulk(gone, usb_redir_cancelled, nullptr, 0);
      lock.lock();
      continue;
    }
    if (!jobs_.empty()) {
      job = std::move(jobs_.front());
      jobs_.pop_front();
      is_in = false;
      return true;
    }
    if (!pending_in_.empty()) {
      job = pending_in_.front();
      is_in = true;
      return true;
    }
    work_.wait(lock);
  }
}

void RedirSession::WorkLoop() {
  Job job;
  bool is_in = false;
  while (NextJob(job, is_in)) {
    if (job.reset) {
      if (vusb_.Call(Op::Reset, device_.instance, 0, 0, nullptr, 0) == kNoDevice) Finish();
    } else if (job.control)
      RunControl(job);
    else if (is_in)
      RunBulkIn(job);
    else
      RunBulkOut(job);
  }
}

// A long transfer goes to the device in slices, so that the guest's cancel (the kernel
// cancels every transfer of a process that dies) stops it between two, as a host controller
// stops an unlinked transfer on the wire: the rest never reaches the device.
void RedirSession::RunBulkOut(const Job& job) {
  uint64_t sent = 0;
  int status = 0;
  bool cancelled = false;
  do {
    const uint64_t slice = std::min<uint64_t>(kOutSlice, job.data.size() - sent);
    uint64_t taken = 0;
    status = vusb_.Call(Op::BulkOut, device_.instance, job.endpoint, 0, job.data.data() + sent, slice, nullptr, &taken);
    if (status == kNoDevice) return Finish();
    sent += taken;
    if (status != 0 || taken < slice) break;
    if (sent < job.data.size()) {
      std::lock_guard lock(mu_);
      cancelled = cancelled_.erase(job.id) > 0;
      if (cancelled) break;
    }
  } while (sent < job.data.size());
  ReplyBulk(job, cancelled ? uint8_t{usb_redir_cancelled} : RedirStatus(status), nullptr, static_cast<uint32_t>(sent));
}

void RedirSession::RunBulkIn(const Job& job) {
  std::string data;
  int status =
      vusb_.Call(Op::BulkIn, device_.instance, job.endpoint, kInSliceMs, nullptr, 0, &data, nullptr, job.length);
  if (status == kNoDevice) return Finish();
  // Returning lets NextJob serve waiting control and OUT jobs before the next slice. If the data
  // comes 35 ms after the first try, about four slices of 10 ms are spent on it.
  if (status == kTimeout) return;  // not yet: the next slice asks again
  bool cancelled = false;
  {
    std::lock_guard lock(mu_);
    if (pending_in_.empty() || pending_in_.front().id != job.id) return;
    pending_in_.pop_front();
    // Erasing the id both tells whether a cancel came during the call and keeps the set from
    // holding on to it.
    cancelled = cancelled_.erase(job.id) > 0;
  }
  if (cancelled) {
    // The guest gave up on this transfer while the device answered: like a host
    // controller whose transfer was unlinked, the packet is lost.
    ReplyBulk(job, usb_redir_cancelled, nullptr, 0);
    return;
  }
  ReplyBulk(job, RedirStatus(status), reinterpret_cast<const uint8_t*>(data.data()),
            static_cast<uint32_t>(data.size()));
}

// The guest gets the request's fields back with the result. An IN answer is cut to the length
// asked for, so an 18-byte descriptor requested with length 8 goes out as 8 bytes. A successful
// OUT request reports its full length, and a stall reports 0.
void RedirSession::RunControl(const Job& job) {
  uint8_t request = job.setup[0], type = job.setup[1];
  uint16_t value = static_cast<uint16_t>(job.setup[2] | (job.setup[3] << 8));
  uint16_t index = static_cast<uint16_t>(job.setup[4] | (job.setup[5] << 8));
  bool stall = false;
  std::vector<uint8_t> answer = StandardRequest(request, type, value, index, stall);
  // StandardRequest may have found the device gone and called Finish, in which case no answer is
  // sent.
  if (finished_) return;
  usb_redir_control_packet_header header{};
  header.endpoint = job.endpoint;
  header.request = request;
  header.requesttype = type;
  header.value = value;
  header.index = index;
  header.status = stall ? usb_redir_stall : usb_redir_success;
  bool in = type & 0x80;
  if (answer.size() > job.length) answer.resize(job.length);
  header.length = static_cast<uint16_t>(stall ? 0 : in ? answer.size() : job.length);
  usbredirparser_send_control_packet(parser_, job.id, &header, in && !stall ? answer.data() : nullptr,
                                     in && !stall ? static_cast<int>(answer.size()) : 0);
  Wake();
}

// The answer to a standard request; anything else stalls, as the device's firmware would.
std::vector<uint8_t> RedirSession::StandardRequest(uint8_t request, uint8_t type, uint16_t value, uint16_t index,
                                                   bool& stall) {
  constexpr uint8_t kGetStatus = 0, kClearFeature = 1, kSetFeature = 3, kGetDescriptor = 6;
  // The mask 0x60 selects the request's type bits, and zero there means a standard request,
  // whoever the recipient is.
  if (request == kGetStatus && (type & 0x60) == 0) return {0, 0};
  // Must come before the general feature test below, which would accept the request without the
  // bus daemon ever clearing the halt. The low byte of index is the endpoint address.
  if (request == kClearFeature && type == 0x02 && value == 0) {  // ENDPOINT_HALT
    int status = vusb_.Call(Op::ClearHalt, device_.instance, index & 0xff, 0, nullptr, 0);
    if (status == kNoDevice) Finish();
    stall = status != 0;
    return {};
  }
  if ((request == kSetFeature || request == kClearFeature) && (type & 0x60) == 0) return {};
  if (request != kGetDescriptor || type != 0x80) {
    stall = true;
    return {};
  }
  // The high byte of value is the descriptor type and the low byte its number: 0x0302 asks for
  // string 2.
  uint8_t kind = value >> 8, number = value & 0xff;
  if (kind == 1) return DeviceDescriptor(device_);
  if (kind == 2 && number == 0) return ConfigurationDescriptor(device_);
  if (kind == 0x0f) return BosDescriptor(device_);
  if (kind == 3 && number == 0) return LanguageDescriptor();
  if (kind == 3) {
    std::string text;
    // Strings are the one descriptor kind fetched from the bus daemon. An error status falls
    // through to the stall below.
    int status = vusb_.Call(Op::String, device_.instance, number, 0, nullptr, 0, &text);
    if (status == kNoDevice) Finish();
    if (status == 0) return StringDescriptor(text);
  }
  stall = true;  // the device qualifier among others: this device runs at one speed only
  return {};
}

}  // namespace klab
