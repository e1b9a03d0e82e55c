// The UDP socket of a transfer session and of the listener: port reuse, raw
// reads and writes that record a fatal error for every loop of the session
// to see, receive time-outs, buffer sizing, sealing and opening of session
// datagrams, batch reads into the receive batch buffer and batched writes.
//
//   auto conn = Socketer::Dial("0.0.0.0:55001", "10.0.0.2:40000");
//   (*conn)->SetAEAD(session_key);
//   (*conn)->EncWrite(room, plain_len);          // header + body, sealed
//   int e = (*conn)->ReadMany(batch);            // one wait, then drain
//   e = (*conn)->ReadMore(batch);                // what came since, no wait
//   if ((*conn)->Failed()) ...                   // a fatal errno was seen
//   (*conn)->Complete(log);
//
// Receive batch buffer: a little-endian u16 count at offset 0, then the
// records back to back; a record is a u16 validity flag, a u16 length n and
// the n bytes of the datagram as received.
//
// Any number of threads may read and write one socket at once. No I/O
// operation allocates; batch reads and batched writes are one system call
// per batch where the kernel allows (recvmmsg, sendmmsg, UDP GSO).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hznetwork/rtt.h"
#include "logger/logger.h"
#include "structs/aead.h"
#include "structs/status.h"

namespace brimlet::hznetwork {

// A socket address (IPv4 or IPv6).
struct UDPAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;

  // "ip:port", an IPv6 address in brackets; "" for an empty address.
  std::string String() const;
  bool empty() const { return len == 0; }
};

// "host:port" (a name, an address, an IPv6 address in brackets) as a UDP
// address. An empty host is the wildcard; an empty text is an empty
// address. 400 with the cause on a text that does not resolve.
Result<UDPAddr> ResolveUDPAddr(std::string_view text);

// The result of one read or write: a count (-1 on failure) and the errno.
// Never dropped unseen, as a Status is not.
struct [[nodiscard]] IOResult {
  int64_t n = 0;
  int err = 0;
  bool ok() const { return err == 0; }
};

// The error numbers that end a session: EBADF, ECONNABORTED, ECONNRESET,
// ECONNREFUSED.
bool IsFatalErrno(int e);

// Offsets of the receive batch buffer.
inline constexpr size_t kBatchHead = 2;     // the record count
inline constexpr size_t kRecordHead = 4;    // flag and length of a record
// The most datagrams one coalesced message carries.
inline constexpr size_t kMaxSegmentsPerMessage = 64;
// Header and tag a sealed datagram adds to its plain body.
inline constexpr size_t kSealOverhead = 12 + structs::AEAD::kTagSize;

// One datagram to seal and send in a batch: `room` holds the plain
// datagram (header and body) in its first `len` bytes and has at least 16
// bytes behind them for the tag.
struct SealSlot {
  std::span<uint8_t> room;
  size_t len = 0;
};

class Socketer {
 public:
  // Bound to `local` (empty: any port) with port reuse, connected to
  // `remote`, with a fresh estimator.
  static Result<std::shared_ptr<Socketer>> Dial(std::string_view local,
                                                std::string_view remote);
  // The same without an estimator (the dialer installs one).
  static Result<std::shared_ptr<Socketer>> DialWithouRTT(std::string_view local,
                                                         std::string_view remote);
  // Listening on `address` with port reuse, without an estimator.
  static Result<std::shared_ptr<Socketer>> Listen(std::string_view address);

  ~Socketer();
  Socketer(const Socketer&) = delete;
  Socketer& operator=(const Socketer&) = delete;

  // The estimator, or nullptr on sockets made without one.
  RTT* Rtt() const { return rtt_.get(); }
  // Installs an estimator; done before the socket is shared.
  void SetRTT(std::unique_ptr<RTT> rtt) { rtt_ = std::move(rtt); }

  // Installs the session cipher. Ciphers installed earlier stay alive with
  // the socket, so a thread still sealing with one is not left dangling.
  void SetAEAD(std::shared_ptr<structs::AEAD> aead);
  const structs::AEAD* Aead() const { return aead_.load(std::memory_order_acquire); }
  // The cipher installed last, shared, for stages that seal on their own.
  std::shared_ptr<structs::AEAD> SharedAEAD();

  int Fd() const { return fd_; }
  const UDPAddr& LocalAddr() const { return local_; }
  const UDPAddr& RemoteAddr() const { return remote_; }
  Result<UDPAddr> Getsockname() const;

  // The fatal errno recorded, 0 when none; and its text.
  int Err() const { return err_.load(std::memory_order_acquire); }
  bool Failed() const { return Err() != 0; }
  std::string ErrText() const;
  bool Done() const { return done_.load(std::memory_order_acquire); }

  // Receive time-out (SO_RCVTIMEO); 0, 0 waits for ever.
  Status SetTimeout(int64_t sec, int64_t usec);
  Status SetReuse(bool on);
  Result<bool> GetReuse() const;
  Status SetNonblock(bool on);
  // Sizes the buffer by bisection up to n; the size the kernel then reports.
  Result<int> SetReadBuffer(int n);
  Result<int> SetWriteBuffer(int n);
  Result<int> GetReadBuffer() const;
  Result<int> GetWriteBuffer() const;

  IOResult Write(std::span<const uint8_t> dgram);
  IOResult UDPWrite(std::span<const uint8_t> dgram) { return Write(dgram); }
  // One datagram into up to the buffer's whole size.
  IOResult Read(std::span<uint8_t> buf);
  // The listener's reads and writes on an unconnected socket.
  IOResult ReadFrom(std::span<uint8_t> buf, UDPAddr& from);
  IOResult WriteTo(std::span<const uint8_t> dgram, const UDPAddr& to);

  // Seals the plain datagram held in room[0, len) in place (its first 12
  // bytes are the header and nonce) and writes the len + 16 sealed bytes.
  // room must have the 16 bytes for the tag; n is the count written.
  IOResult EncWrite(std::span<uint8_t> room, size_t len);
  // The same on a growable datagram: it grows by 16 bytes, reusing its
  // capacity when it has the room.
  IOResult EncWrite(std::vector<uint8_t>& dgram);
  // Opens a sealed datagram in place: header and plain text, 16 bytes
  // shorter. 400 when it is shorter than 28 bytes or there is no cipher;
  // the cipher's error when it does not authenticate.
  Result<std::span<uint8_t>> Decrypt(std::span<uint8_t> dgram) const;

  // Writes many datagrams, as one GSO send where they allow it, else with
  // sendmmsg; n is how many went out (all of them unless err is set).
  IOResult WriteMany(std::span<const std::span<const uint8_t>> dgrams);
  // Whether batched writes still use segmentation offload (cleared once
  // the kernel refuses it).
  bool GSO() const { return gso_.load(std::memory_order_relaxed); }
  // Seals every slot in place, then writes them as WriteMany does.
  IOResult EncWriteMany(std::span<const SealSlot> slots);

  // Fills a receive batch buffer: waits up to the receive time-out for the
  // first datagram, then drains without waiting while a full datagram
  // (PacketSize + 32 bytes with its record head) still fits. Returns the
  // errno of the last read, 0 when it succeeded.
  int ReadMany(std::span<uint8_t> batch);
  // Adds to a batch buffer that ReadMany filled what is queued now, behind
  // its records and without waiting, while a full datagram still fits.
  // EAGAIN once the queue is empty, 0 when the batch filled first.
  int ReadMore(std::span<uint8_t> batch);
  // Lets the kernel hand over runs of datagrams of one size from the peer
  // together (UDP GRO), which ReadMany splits into the same records; far
  // fewer receive operations per datagram. A socket read with ReadMany
  // only: Read and ReadFrom then fail with EOPNOTSUPP rather than return
  // several datagrams as one. A batch read then reserves room for 64 KiB
  // per message and refuses (EINVAL) a batch buffer smaller than about
  // 66 KiB for full datagrams. Set it before the first datagram arrives:
  // datagrams already queued stay as they were queued.
  Status SetGRO(bool on);

  // Ends reading: a thread waiting in Read or ReadMany returns at once
  // with nothing, and so does every later read; writes go on.
  void StopReads();

  // Marks the socket done (fatal errors are no longer recorded), logs
  // "socket closed" at debug level and closes it. Threads blocked on the
  // socket wake up; later I/O fails with EBADF.
  Status Complete(const logger::Logger& log);

  // Connects the descriptor to the address's IPv4 address and port; it
  // reports no failure.
  void Dial(std::string_view address);

  // Datagram bytes the kernel took for sending on this socket, every
  // writer together: what a session's rate cap holds.
  int64_t SentBytes() const { return sentBytes_.load(std::memory_order_relaxed); }

  // The path's packet size (PMTU); the tunnels size datagrams by it.
  std::atomic<int64_t> PacketSize{0};
  std::atomic<bool> Initiator{false};

 private:
  Socketer(int fd, UDPAddr local, UDPAddr remote);
  static Result<std::shared_ptr<Socketer>> Open(std::string_view local,
                                                std::string_view remote,
                                                bool listen);
  Status SetUp();
  IOResult Fail(int e);
  Result<int> SizeBuffer(int opt, int n);
  Result<int> GetBuffer(int opt) const;
  bool Closed() const { return closed_.load(std::memory_order_acquire); }
  IOResult SendGSO(std::span<const std::span<const uint8_t>> dgrams);
  IOResult SendMM(std::span<const std::span<const uint8_t>> dgrams);
  // Lays the datagrams one received message holds (len bytes over its
  // slots, seg bytes each) out as records from `start`; how many.
  static size_t Lay(uint8_t* base, size_t& start, const iovec* iov, size_t len, size_t seg);
  // The batch read behind `count` records ending at `start`: waiting once
  // for the first datagram, or not at all.
  int Fill(std::span<uint8_t> batch, size_t start, size_t count, bool wait);
  // Datagrams a batch read took but had no room for, as records, and the
  // next read's taking of them (as many whole records as fit).
  void Carry(std::span<const uint8_t> dgram);
  void TakeCarry(uint8_t* base, size_t cap, size_t& start, size_t& count);

  int fd_;
  UDPAddr local_;
  UDPAddr remote_;
  std::unique_ptr<RTT> rtt_;
  std::atomic<const structs::AEAD*> aead_{nullptr};
  std::mutex aead_mu_;
  std::vector<std::shared_ptr<structs::AEAD>> aeads_;
  timeval tv_{};
  int flag_ = 0;
  int blockFlag_ = 0;
  int nonblockFlag_ = 0;
  std::atomic<bool> nonblocking_{false};
  std::atomic<int> err_{0};
  std::atomic<int64_t> sentBytes_{0};
  std::atomic<bool> done_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> gso_{true};  // cleared once the kernel refuses it
  std::atomic<bool> gro_{false};
  std::atomic<bool> readsStopped_{false};
  // The datagrams the last coalesced messages carried, at most: the slots
  // a batch read gives each message.
  std::atomic<size_t> segments_{kMaxSegmentsPerMessage};
  std::mutex carryMu_;
  std::vector<uint8_t> carry_;  // records, the first at carryAt_
  size_t carryAt_ = 0;
  std::atomic<bool> carried_{false};
};

}  // namespace brimlet::hznetwork
