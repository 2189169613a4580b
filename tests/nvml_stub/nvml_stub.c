/* A stand-in for the GPU management library, for machines without GPUs.
 *
 * Built as libnvidia-ml.so.1 and loaded by the sampler exactly as the real one
 * is. Its answers come from the text file named by NVML_STUB_CONFIG, read anew
 * on every call so a test can change them while a run goes on. Format (one
 * directive a line, '#' starts a comment, numbers decimal or 0x-hex, GPU is an
 * index or '*' for every GPU):
 *
 *   gpus N                 indices 0..N-1 can be addressed (default 0)
 *   power_mw GPU VALUE     nvmlDeviceGetPowerUsage
 *   used_bytes GPU VALUE   nvmlDeviceGetMemoryInfo_v2 (`used`; total = 80 GiB)
 *   reasons GPU VALUE      nvmlDeviceGetCurrentClocksThrottleReasons
 *   sm_clock GPU VALUE     nvmlDeviceGetClockInfo with the SM clock type
 *   energy_mj GPU V...     nvmlDeviceGetTotalEnergyConsumption: the Nth call
 *                          for GPU since nvmlInit_v2 answers the Nth value
 *                          (the last one repeats), plus energy_mw's part
 *   energy_mw GPU VALUE    the counter also grows by VALUE mJ per second of
 *                          the monotonic clock (a steady draw of VALUE mW)
 *   fail NAME [GPU]        the entry point NAME fails (for GPU, or for all)
 *   unsupported NAME [GPU] the entry point NAME answers "not supported"
 *
 * Without NVML_STUB_CONFIG the library initialises and has no GPUs; a named
 * file that cannot be read makes every call fail. When NVML_STUB_LOG names a
 * file, every call appends its entry point name and a line feed to it.
 *
 * Compile-time switches leave entry points out, for the variants that lack
 * exports: NVML_STUB_NO_INIT, NVML_STUB_NO_POWER, NVML_STUB_NO_ENERGY,
 * NVML_STUB_ONLY_LIFECYCLE (nothing but nvmlInit_v2 and nvmlShutdown). */

#include <fcntl.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define STUB_EXPORT __attribute__((visibility("default")))
#define STUB_MAX_GPUS 64
#define STUB_MAX_FAILS 64
#define STUB_MAX_READINGS 32
#define STUB_MAX_TOKENS (STUB_MAX_READINGS + 2)

enum {
  STUB_SUCCESS = 0,
  STUB_ERROR_UNINITIALIZED = 1,
  STUB_ERROR_INVALID_ARGUMENT = 2,
  STUB_ERROR_NOT_SUPPORTED = 3,
  STUB_ERROR_UNKNOWN = 999,
  STUB_ERROR_ARGUMENT_VERSION_MISMATCH = 25,
};

typedef struct StubDevice* StubDeviceHandle;

typedef struct {
  unsigned int version;
  unsigned long long total;
  unsigned long long reserved;
  unsigned long long free;
  unsigned long long used;
} StubMemoryV2;

typedef struct {
  unsigned long long power_mw;
  unsigned long long used_bytes;
  unsigned long long reasons;
  unsigned long long sm_clock;
  unsigned long long energy_mj[STUB_MAX_READINGS];
  unsigned energy_readings;
  unsigned long long energy_mw;
} StubGpu;

typedef struct {
  char name[64];
  int gpu;  /* -1: every GPU */
  int code; /* what the call answers */
} StubFail;

typedef struct {
  int readable;
  unsigned gpus;
  StubGpu gpu[STUB_MAX_GPUS];
  StubFail fail[STUB_MAX_FAILS];
  unsigned fails;
} StubConfig;

static atomic_int stub_init_count;
/* Energy counter reads per GPU since the last nvmlInit_v2: the next scripted reading. */
static atomic_uint stub_energy_calls[STUB_MAX_GPUS];

static void stub_log(const char* name) {
  const char* path = getenv("NVML_STUB_LOG");
  if (path == NULL || *path == '\0') return;
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char line[96];
  int n = snprintf(line, sizeof line, "%s\n", name);
  if (n > 0) {
    ssize_t w = write(fd, line, (size_t)n); /* one write, so concurrent lines never mix */
    (void)w;
  }
  close(fd);
}

/* The GPUs a directive names: one index, or every GPU for '*'; 0 for a bad index. */
static int stub_range(const char* gpu, unsigned* lo, unsigned* hi) {
  *lo = 0;
  *hi = STUB_MAX_GPUS;
  if (strcmp(gpu, "*") == 0) return 1;
  char* end = NULL;
  unsigned long idx = strtoul(gpu, &end, 10);
  if (end == gpu || *end != '\0' || idx >= STUB_MAX_GPUS) return 0;
  *lo = (unsigned)idx;
  *hi = *lo + 1;
  return 1;
}

/* Applies a directive's values to one GPU or, for '*', to all of them. */
static void stub_set(StubConfig* c, const char* field, const char* gpu, char** values, int count) {
  unsigned lo = 0, hi = 0;
  if (count < 1 || !stub_range(gpu, &lo, &hi)) return;
  const unsigned long long value = strtoull(values[0], NULL, 0);
  for (unsigned i = lo; i < hi; ++i) {
    StubGpu* g = &c->gpu[i];
    if (strcmp(field, "energy_mj") == 0) {
      g->energy_readings = 0;
      for (int k = 0; k < count && k < STUB_MAX_READINGS; ++k) {
        g->energy_mj[g->energy_readings++] = strtoull(values[k], NULL, 0);
      }
      continue;
    }
    if (strcmp(field, "power_mw") == 0) g->power_mw = value;
    else if (strcmp(field, "used_bytes") == 0) g->used_bytes = value;
    else if (strcmp(field, "reasons") == 0) g->reasons = value;
    else if (strcmp(field, "energy_mw") == 0)
      g->energy_mw = value;
    else if (strcmp(field, "sm_clock") == 0) g->sm_clock = value;
  }
}

static void stub_load(StubConfig* c) {
  memset(c, 0, sizeof *c);
  const char* path = getenv("NVML_STUB_CONFIG");
  if (path == NULL || *path == '\0') {
    c->readable = 1;
    return;
  }
  FILE* f = fopen(path, "re");
  if (f == NULL) return;
  c->readable = 1;
  char line[1024];
  while (fgets(line, sizeof line, f) != NULL) {
    char* hash = strchr(line, '#');
    if (hash != NULL) *hash = '\0';
    char* tok[STUB_MAX_TOKENS];
    int n = 0;
    char* save = NULL;
    for (char* t = strtok_r(line, " \t\r\n", &save); t != NULL && n < STUB_MAX_TOKENS;
         t = strtok_r(NULL, " \t\r\n", &save)) {
      tok[n++] = t;
    }
    if (n == 0) continue;
    const int fail = strcmp(tok[0], "fail") == 0, unsupported = strcmp(tok[0], "unsupported") == 0;
    if (strcmp(tok[0], "gpus") == 0 && n >= 2) {
      unsigned long count = strtoul(tok[1], NULL, 0);
      c->gpus = count > STUB_MAX_GPUS ? STUB_MAX_GPUS : (unsigned)count;
    } else if ((fail || unsupported) && n >= 2 && c->fails < STUB_MAX_FAILS) {
      StubFail* fl = &c->fail[c->fails++];
      snprintf(fl->name, sizeof fl->name, "%s", tok[1]);
      fl->gpu = (n >= 3 && strcmp(tok[2], "*") != 0) ? (int)strtol(tok[2], NULL, 10) : -1;
      fl->code = unsupported ? STUB_ERROR_NOT_SUPPORTED : STUB_ERROR_UNKNOWN;
    } else if (n >= 3) {
      stub_set(c, tok[0], tok[1], tok + 2, n - 2);
    }
  }
  fclose(f);
}

/* The error `name` must answer for `gpu` (-1 when the call names no GPU), or 0. */
static int stub_fails(const StubConfig* c, const char* name, int gpu) {
  if (!c->readable) return STUB_ERROR_UNKNOWN;
  for (unsigned i = 0; i < c->fails; ++i) {
    if (strcmp(c->fail[i].name, name) == 0 && (c->fail[i].gpu < 0 || c->fail[i].gpu == gpu)) return c->fail[i].code;
  }
  return 0;
}

#ifndef NVML_STUB_NO_INIT
STUB_EXPORT int nvmlInit_v2(void) {
  stub_log("nvmlInit_v2");
  StubConfig c;
  stub_load(&c);
  int rc = stub_fails(&c, "nvmlInit_v2", -1);
  if (rc != 0) return rc;
  for (unsigned i = 0; i < STUB_MAX_GPUS; ++i) atomic_store(&stub_energy_calls[i], 0u);
  atomic_fetch_add(&stub_init_count, 1);
  return STUB_SUCCESS;
}
#endif

STUB_EXPORT int nvmlShutdown(void) {
  stub_log("nvmlShutdown");
  if (atomic_load(&stub_init_count) <= 0) return STUB_ERROR_UNINITIALIZED;
  atomic_fetch_sub(&stub_init_count, 1);
  return STUB_SUCCESS;
}

#ifndef NVML_STUB_ONLY_LIFECYCLE
/* Handles carry index + 1, so no handle is ever null. */
static StubDeviceHandle stub_handle(unsigned index) { return (StubDeviceHandle)(uintptr_t)(index + 1u); }

/* Loads the config and resolves a handle for a device call; returns 0 on success. */
static int stub_device_call(const char* name, StubDeviceHandle dev, const void* out, StubConfig* c, unsigned* index) {
  stub_log(name);
  if (atomic_load(&stub_init_count) <= 0) return STUB_ERROR_UNINITIALIZED;
  if (out == NULL) return STUB_ERROR_INVALID_ARGUMENT;
  stub_load(c);
  uintptr_t raw = (uintptr_t)dev;
  if (raw == 0 || raw > c->gpus) return STUB_ERROR_INVALID_ARGUMENT;
  *index = (unsigned)(raw - 1u);
  return stub_fails(c, name, (int)*index);
}

STUB_EXPORT int nvmlDeviceGetHandleByIndex_v2(unsigned int index, StubDeviceHandle* device) {
  stub_log("nvmlDeviceGetHandleByIndex_v2");
  if (atomic_load(&stub_init_count) <= 0) return STUB_ERROR_UNINITIALIZED;
  if (device == NULL) return STUB_ERROR_INVALID_ARGUMENT;
  StubConfig c;
  stub_load(&c);
  if (index >= c.gpus) return STUB_ERROR_INVALID_ARGUMENT;
  int rc = stub_fails(&c, "nvmlDeviceGetHandleByIndex_v2", (int)index);
  if (rc != 0) return rc;
  *device = stub_handle(index);
  return STUB_SUCCESS;
}

#ifndef NVML_STUB_NO_POWER
STUB_EXPORT int nvmlDeviceGetPowerUsage(StubDeviceHandle device, unsigned int* power) {
  StubConfig c;
  unsigned i = 0;
  int rc = stub_device_call("nvmlDeviceGetPowerUsage", device, power, &c, &i);
  if (rc != STUB_SUCCESS) return rc;
  *power = (unsigned int)c.gpu[i].power_mw;
  return STUB_SUCCESS;
}
#endif

STUB_EXPORT int nvmlDeviceGetMemoryInfo_v2(StubDeviceHandle device, StubMemoryV2* memory) {
  StubConfig c;
  unsigned i = 0;
  int rc = stub_device_call("nvmlDeviceGetMemoryInfo_v2", device, memory, &c, &i);
  if (rc != STUB_SUCCESS) return rc;
  /* The real library checks the version word of versioned records. */
  if (memory->version != ((unsigned)sizeof(StubMemoryV2) | (2u << 24))) return STUB_ERROR_ARGUMENT_VERSION_MISMATCH;
  memory->total = 80ull << 30;
  memory->reserved = 0;
  memory->used = c.gpu[i].used_bytes;
  memory->free = memory->used < memory->total ? memory->total - memory->used : 0;
  return STUB_SUCCESS;
}

STUB_EXPORT int nvmlDeviceGetCurrentClocksThrottleReasons(StubDeviceHandle device, unsigned long long* reasons) {
  StubConfig c;
  unsigned i = 0;
  int rc = stub_device_call("nvmlDeviceGetCurrentClocksThrottleReasons", device, reasons, &c, &i);
  if (rc != STUB_SUCCESS) return rc;
  *reasons = c.gpu[i].reasons;
  return STUB_SUCCESS;
}

#ifndef NVML_STUB_NO_ENERGY
/* Millijoules "since the driver loaded": the next scripted reading, plus the
 * steady draw's energy over the monotonic clock's seconds (no overflow below
 * about 5 years of uptime at 100 kW). */
STUB_EXPORT int nvmlDeviceGetTotalEnergyConsumption(StubDeviceHandle device, unsigned long long* energy) {
  StubConfig c;
  unsigned i = 0;
  int rc = stub_device_call("nvmlDeviceGetTotalEnergyConsumption", device, energy, &c, &i);
  if (rc != STUB_SUCCESS) return rc;
  const StubGpu* g = &c.gpu[i];
  const unsigned call = atomic_fetch_add(&stub_energy_calls[i], 1u);
  unsigned long long mj = 0;
  if (g->energy_readings > 0) mj = g->energy_mj[call < g->energy_readings ? call : g->energy_readings - 1];
  if (g->energy_mw > 0) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    mj +=
        g->energy_mw * (unsigned long long)now.tv_sec + g->energy_mw * (unsigned long long)now.tv_nsec / 1000000000ull;
  }
  *energy = mj;
  return STUB_SUCCESS;
}
#endif

STUB_EXPORT int nvmlDeviceGetClockInfo(StubDeviceHandle device, int type, unsigned int* clock) {
  StubConfig c;
  unsigned i = 0;
  int rc = stub_device_call("nvmlDeviceGetClockInfo", device, clock, &c, &i);
  if (rc != STUB_SUCCESS) return rc;
  if (type != 1) return STUB_ERROR_INVALID_ARGUMENT; /* only the SM clock is modelled */
  *clock = (unsigned int)c.gpu[i].sm_clock;
  return STUB_SUCCESS;
}
#endif
