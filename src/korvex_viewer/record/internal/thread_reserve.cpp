// The reserve's parked threads and the router of the libraries' thread
// starts. The router replaces the library's entry for pthread_create in its
// global offset table (read-only once loaded: made writable for the one
// store, then read-only again); the entry it replaces is where every call
// not taken by a reserve goes, so a program's own replacement of
// pthread_create (a preloaded one, say) still sees them.
#include "korvex_viewer/record/internal/thread_reserve.hpp"

#include <elf.h>
#include <link.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>

#include "korvex_base/os_error.hpp"

namespace korvex_viewer::record {

namespace {

using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

struct Parked {
  std::mutex mu;
  std::condition_variable cv;
  void* (*fn)(void*) = nullptr;
  void* arg = nullptr;
  bool go = false;
  bool quit = false;
  pthread_t id{};
};

// A parked thread waits until it is handed what the library asked it to run
// (then its record is its own to free, and it is the library's thread) or
// told to end.
void* parked_main(void* p) {
  auto* slot = static_cast<Parked*>(p);
  void* (*fn)(void*) = nullptr;
  void* arg = nullptr;
  {
    std::unique_lock lock(slot->mu);
    slot->cv.wait(lock, [&] { return slot->go || slot->quit; });
    if (!slot->go) return nullptr;
    fn = slot->fn;
    arg = slot->arg;
  }
  delete slot;
  return fn(arg);
}

std::size_t default_stack_size() {
  pthread_attr_t attr;
  std::size_t size = 0;
  if (::pthread_getattr_default_np(&attr) == 0) {
    (void)::pthread_attr_getstacksize(&attr, &size);
    (void)::pthread_attr_destroy(&attr);
  }
  return size;
}

constexpr const char* kLibraryFile[] = {"librav1e.so", "libSvtAv1Enc.so"};

struct Routing {
  std::once_flag once;
  std::atomic<CreateFn> next{nullptr};  // where calls not taken go
  bool routed = false;
};

Routing& routing(ThreadLibrary library) {
  static Routing r[2];
  return r[static_cast<int>(library)];
}

}  // namespace

struct ThreadReserve::State {
  ThreadLibrary library;
  std::vector<Parked*> parked;  // the untaken ones, in the order started
  std::size_t next = 0;         // the next to hand out
  std::size_t stack_size = 0;
  std::size_t beyond = 0;
  bool refused = false;

  // Hands a parked thread what the library asked to run; false when none is
  // left or the library asks for more stack than it has.
  bool hand(pthread_t* thread, const pthread_attr_t* attr, void* (*fn)(void*), void* arg) {
    if (next >= parked.size()) return false;
    int detach = PTHREAD_CREATE_JOINABLE;
    if (attr) {
      std::size_t want = 0;
      if (::pthread_attr_getstacksize(attr, &want) == 0 && want > stack_size) return false;
      (void)::pthread_attr_getdetachstate(attr, &detach);
    }
    Parked* slot = parked[next];
    if (!slot) return false;
    parked[next++] = nullptr;
    const pthread_t id = slot->id;
    {
      // Notified under the lock: once it is let go the record is the
      // thread's, which frees it.
      std::lock_guard lock(slot->mu);
      slot->fn = fn;
      slot->arg = arg;
      slot->go = true;
      slot->cv.notify_one();
    }
    if (detach == PTHREAD_CREATE_DETACHED) (void)::pthread_detach(id);
    *thread = id;
    return true;
  }

  void end_untaken() {
    for (Parked*& slot : parked) {
      if (!slot) continue;
      {
        std::lock_guard lock(slot->mu);
        slot->quit = true;
        slot->cv.notify_one();
      }
      (void)::pthread_join(slot->id, nullptr);
      delete slot;
      slot = nullptr;
    }
  }
};

namespace {

thread_local ThreadReserve::State* t_active = nullptr;

template <ThreadLibrary L>
int routed_create(pthread_t* thread, const pthread_attr_t* attr, void* (*fn)(void*), void* arg) {
  ThreadReserve::State* reserve = t_active;
  if (reserve && reserve->library == L && reserve->hand(thread, attr, fn, arg)) return 0;
  const int rc = routing(L).next.load(std::memory_order_acquire)(thread, attr, fn, arg);
  if (reserve && reserve->library == L) {
    ++reserve->beyond;
    if (rc != 0) reserve->refused = true;
  }
  return rc;
}

struct Search {
  const char* file;
  CreateFn router;
  CreateFn* next;
  bool found = false;
  bool routed = false;
};

bool is_create_slot(std::uint32_t type) {
#if defined(__x86_64__)
  return type == R_X86_64_GLOB_DAT || type == R_X86_64_JUMP_SLOT;
#elif defined(__aarch64__)
  return type == R_AARCH64_GLOB_DAT || type == R_AARCH64_JUMP_SLOT;
#else
  (void)type;
  return false;
#endif
}

// Points the library's imported pthread_create at the router.
int route_in(dl_phdr_info* info, std::size_t, void* data) {
  auto* search = static_cast<Search*>(data);
  if (!info->dlpi_name || !std::strstr(info->dlpi_name, search->file)) return 0;
  search->found = true;
  const ElfW(Addr) base = info->dlpi_addr;
  const ElfW(Dyn)* dyn = nullptr;
  ElfW(Addr) relro_start = 0, relro_end = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_DYNAMIC) dyn = reinterpret_cast<const ElfW(Dyn)*>(base + ph.p_vaddr);
    if (ph.p_type == PT_GNU_RELRO) {
      relro_start = base + ph.p_vaddr;
      relro_end = relro_start + ph.p_memsz;
    }
  }
  if (!dyn) return 1;
  // The loader leaves these as addresses in memory; an unrelocated one is an
  // offset from the base.
  auto at = [base](ElfW(Addr) p) { return p < base ? p + base : p; };
  const ElfW(Sym)* symbols = nullptr;
  const char* names = nullptr;
  const ElfW(Rela)* tables[2] = {nullptr, nullptr};
  std::size_t sizes[2] = {0, 0};
  for (const ElfW(Dyn)* d = dyn; d->d_tag != DT_NULL; ++d) {
    switch (d->d_tag) {
      case DT_SYMTAB: symbols = reinterpret_cast<const ElfW(Sym)*>(at(d->d_un.d_ptr)); break;
      case DT_STRTAB: names = reinterpret_cast<const char*>(at(d->d_un.d_ptr)); break;
      case DT_RELA: tables[0] = reinterpret_cast<const ElfW(Rela)*>(at(d->d_un.d_ptr)); break;
      case DT_RELASZ: sizes[0] = d->d_un.d_val; break;
      case DT_JMPREL: tables[1] = reinterpret_cast<const ElfW(Rela)*>(at(d->d_un.d_ptr)); break;
      case DT_PLTRELSZ: sizes[1] = d->d_un.d_val; break;
      default: break;
    }
  }
  if (!symbols || !names) return 1;
  const long page = ::sysconf(_SC_PAGESIZE);
  for (int t = 0; t < 2; ++t) {
    if (!tables[t]) continue;
    for (std::size_t i = 0; i < sizes[t] / sizeof(ElfW(Rela)); ++i) {
      const ElfW(Rela)& r = tables[t][i];
      if (!is_create_slot(static_cast<std::uint32_t>(ELF64_R_TYPE(r.r_info)))) continue;
      if (std::strcmp(names + symbols[ELF64_R_SYM(r.r_info)].st_name, "pthread_create") != 0) continue;
      auto* slot = reinterpret_cast<CreateFn*>(base + r.r_offset);
      const auto addr = reinterpret_cast<ElfW(Addr)>(slot);
      const bool read_only = addr >= relro_start && addr < relro_end;
      void* first_page = reinterpret_cast<void*>(addr & ~static_cast<ElfW(Addr)>(page - 1));
      if (read_only && ::mprotect(first_page, static_cast<std::size_t>(page), PROT_READ | PROT_WRITE) != 0) return 1;
      if (!*search->next) *search->next = *slot;
      __atomic_store_n(slot, search->router, __ATOMIC_RELEASE);
      if (read_only) (void)::mprotect(first_page, static_cast<std::size_t>(page), PROT_READ);
      search->routed = true;
    }
  }
  return 1;
}

template <ThreadLibrary L>
void route(Routing& r) {
  CreateFn next = nullptr;
  Search search{kLibraryFile[static_cast<int>(L)], &routed_create<L>, &next};
  (void)::dl_iterate_phdr(&route_in, &search);
  if (!search.routed || !next) return;
  r.next.store(next, std::memory_order_release);
  r.routed = true;
}

bool ensure_routed(ThreadLibrary library) {
  Routing& r = routing(library);
  std::call_once(r.once, [&] {
    if (library == ThreadLibrary::Rav1e) {
      route<ThreadLibrary::Rav1e>(r);
    } else {
      route<ThreadLibrary::SvtAv1>(r);
    }
  });
  return r.routed;
}

}  // namespace

ThreadReserve::ThreadReserve(std::unique_ptr<State> state) : state_(std::move(state)) {}
ThreadReserve::ThreadReserve(ThreadReserve&&) noexcept = default;

ThreadReserve::~ThreadReserve() {
  if (state_) state_->end_untaken();
}

tl::expected<ThreadReserve, std::string> ThreadReserve::start(ThreadLibrary library, std::size_t count) {
  auto state = std::make_unique<State>();
  state->library = library;
  state->stack_size = default_stack_size();
  const bool routed = ensure_routed(library);
  state->parked.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto* slot = new Parked();
    if (const int rc = ::pthread_create(&slot->id, nullptr, &parked_main, slot); rc != 0) {
      delete slot;
      state->end_untaken();
      return tl::unexpected(korvex_base::os_error_text(rc));
    }
    state->parked.push_back(slot);
  }
  // Where the library's thread starts could not be routed, the threads only
  // showed that so many could be had: they end, to make room for the
  // library's own.
  if (!routed) state->end_untaken();
  return ThreadReserve(std::move(state));
}

ThreadReserve::Scope::Scope(ThreadReserve& reserve) : previous_(std::exchange(t_active, reserve.state_.get())) {}
ThreadReserve::Scope::~Scope() { t_active = previous_; }

std::size_t ThreadReserve::taken() const { return state_ ? state_->next : 0; }
std::size_t ThreadReserve::beyond() const { return state_ ? state_->beyond : 0; }
bool ThreadReserve::refused() const { return state_ && state_->refused; }

}  // namespace korvex_viewer::record
