/* A libusb client written against the system's libusb and nothing else: the lab's tests
 * run it with the lab's libusb-1.0.so.0 and compare what it prints with what a real
 * libusb reports for such a device.
 *
 * Each argument group is one step, run in order; each step prints one line:
 *   list                      every device: port path, ids, speed, serial, interface, endpoints
 *   open PORT                 open the device at port path PORT (1-2-4)
 *   serial | kernel | detach | claim | release | close
 *   out TEXT                  one bulk OUT transfer of TEXT to endpoint 0x01
 *   in LENGTH TIMEOUT_MS      one bulk IN transfer from 0x81
 *   download FILE             download:%08x, the file in 1 MiB writes; prints every answer
 *   zeros SIZE CHUNK          download:SIZE, then SIZE zero bytes in CHUNK writes; prints MB/s
 *   pattern SIZE CHUNK        the same from a buffer filled with a byte pattern, as real data
 *                             is (untouched zeros all read from one page and flatter the rate)
 *   memfile FILE CHUNK        the same with the file's bytes, read into memory before the timing
 *   outhex HEX                one bulk OUT transfer of the bytes written in hexadecimal
 *   outzeros SIZE TIMEOUT_MS  one bulk OUT transfer of SIZE zero bytes
 *   clearhalt EP              libusb_clear_halt of the endpoint
 *   reset                     libusb_reset_device
 *   maxpacket EP | sleep MS
 */
#include <libusb.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static libusb_context *ctx;
static libusb_device_handle *handle;

static const char *status_text(int status) {
  return status >= 0 ? "OK" : libusb_error_name(status);
}

static void port_text(libusb_device *dev, char *out, size_t size) {
  uint8_t ports[8];
  int count = libusb_get_port_numbers(dev, ports, sizeof ports);
  int used = snprintf(out, size, "%u", libusb_get_bus_number(dev));
  for (int i = 0; i < count && used < (int)size; ++i) used += snprintf(out + used, size - (size_t)used, "-%u", ports[i]);
}

static void print_escaped(const unsigned char *data, int size) {
  putchar('\'');
  for (int i = 0; i < size; ++i) {
    if (data[i] >= 32 && data[i] < 127 && data[i] != '\'' && data[i] != '\\') putchar(data[i]);
    else printf("\\x%02x", data[i]);
  }
  putchar('\'');
}

static void list_devices(void) {
  libusb_device **list;
  ssize_t count = libusb_get_device_list(ctx, &list);
  printf("devices %zd\n", count);
  for (ssize_t i = 0; i < count; ++i) {
    struct libusb_device_descriptor desc;
    struct libusb_config_descriptor *config;
    char port[64];
    port_text(list[i], port, sizeof port);
    libusb_get_device_descriptor(list[i], &desc);
    printf("  %s %04x:%04x speed %d serial-index %u", port, desc.idVendor, desc.idProduct,
           libusb_get_device_speed(list[i]), desc.iSerialNumber);
    if (libusb_get_active_config_descriptor(list[i], &config) == 0) {
      const struct libusb_interface_descriptor *alt = &config->interface[0].altsetting[0];
      printf(" if %u/%u/%u/%u", alt->bInterfaceNumber, alt->bInterfaceClass, alt->bInterfaceSubClass,
             alt->bInterfaceProtocol);
      for (int e = 0; e < alt->bNumEndpoints; ++e) {
        printf(" ep %02x/%u", alt->endpoint[e].bEndpointAddress, alt->endpoint[e].wMaxPacketSize);
      }
      libusb_free_config_descriptor(config);
    }
    printf("\n");
  }
  libusb_free_device_list(list, 1);
}

static int open_port(const char *wanted) {
  libusb_device **list;
  ssize_t count = libusb_get_device_list(ctx, &list);
  int status = LIBUSB_ERROR_NOT_FOUND;
  for (ssize_t i = 0; i < count; ++i) {
    char port[64];
    port_text(list[i], port, sizeof port);
    if (strcmp(port, wanted) == 0) {
      status = libusb_open(list[i], &handle);
      break;
    }
  }
  libusb_free_device_list(list, 1);
  return status;
}

static double now_seconds(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* download:SIZE, then SIZE bytes in CHUNK writes taken from `data`: the same CHUNK bytes
 * again and again when `wrap` is set, else `data` holds all SIZE bytes in order. */
static int send_buffer(const char *label, const unsigned char *data, long long size, int chunk, int wrap) {
  char command[64];
  unsigned char answer[65];
  int moved = 0;
  snprintf(command, sizeof command, "download:%08llx", size);
  int status = libusb_bulk_transfer(handle, 0x01, (unsigned char *)command, (int)strlen(command), &moved, 1000);
  if (status == 0) status = libusb_bulk_transfer(handle, 0x81, answer, 64, &moved, 1000);
  if (status != 0) return status;
  double start = now_seconds();
  for (long long sent = 0; sent < size && status == 0; sent += moved) {
    int step = size - sent < chunk ? (int)(size - sent) : chunk;
    unsigned char *from = (unsigned char *)(wrap ? data : data + sent);
    status = libusb_bulk_transfer(handle, 0x01, from, step, &moved, 30000);
  }
  if (status == 0) status = libusb_bulk_transfer(handle, 0x81, answer, 64, &moved, 1000);
  double seconds = now_seconds() - start;
  if (status == 0) printf("%s OK %lld bytes %.0f MB/s\n", label, size, (double)size / seconds / 1e6);
  return status;
}

static int send_zeros(long long size, int chunk, int fill) {
  unsigned char *zeros = calloc(1, (size_t)chunk);
  for (int i = 0; fill && i < chunk; ++i) zeros[i] = (unsigned char)(i * 7 + 1);
  int status = send_buffer(fill ? "pattern" : "zeros", zeros, size, chunk, 1);
  free(zeros);
  return status;
}

/* The whole file read into memory first (not timed), then sent as the zeros are. */
static int send_memfile(const char *path, int chunk) {
  FILE *file = fopen(path, "rb");
  if (!file) {
    printf("memfile cannot open %s\n", path);
    return 0;
  }
  fseek(file, 0, SEEK_END);
  long long size = ftell(file);
  fseek(file, 0, SEEK_SET);
  unsigned char *data = malloc(size > 0 ? (size_t)size : 1);
  long long got = data ? (long long)fread(data, 1, (size_t)size, file) : -1;
  fclose(file);
  int status = got == size ? send_buffer("memfile", data, size, chunk, 0) : LIBUSB_ERROR_NO_MEM;
  free(data);
  return status;
}

static int read_answer(const char *label) {
  unsigned char answer[65];
  int moved = 0;
  int status = libusb_bulk_transfer(handle, 0x81, answer, 64, &moved, 5000);
  printf("%s %s ", label, status_text(status));
  print_escaped(answer, status == 0 ? moved : 0);
  printf("\n");
  return status == 0 && moved >= 4 && memcmp(answer, "DATA", 4) == 0 ? 1 : status;
}

static int download_file(const char *path) {
  FILE *file = fopen(path, "rb");
  if (!file) return LIBUSB_ERROR_NOT_FOUND;
  fseek(file, 0, SEEK_END);
  long size = ftell(file);
  fseek(file, 0, SEEK_SET);
  char command[64];
  int moved = 0;
  snprintf(command, sizeof command, "download:%08lx", size);
  int status = libusb_bulk_transfer(handle, 0x01, (unsigned char *)command, (int)strlen(command), &moved, 1000);
  if (status == 0 && read_answer("download") == 1) {
    static unsigned char chunk[1 << 20];
    size_t got;
    while (status == 0 && (got = fread(chunk, 1, sizeof chunk, file)) > 0) {
      status = libusb_bulk_transfer(handle, 0x01, chunk, (int)got, &moved, 5000);
    }
    if (status == 0) read_answer("data");
    else printf("data %s %d\n", status_text(status), moved);
  }
  fclose(file);
  return 0;
}

static int step(char **argv, int *used) {
  const char *name = argv[0];
  unsigned char buffer[1 << 16];
  int moved = 0, status;
  *used = 1;
  if (strcmp(name, "list") == 0) {
    list_devices();
    return 0;
  }
  if (strcmp(name, "open") == 0) {
    *used = 2;
    status = open_port(argv[1]);
  } else if (strcmp(name, "serial") == 0) {
    libusb_device *dev = libusb_get_device(handle);
    struct libusb_device_descriptor desc;
    libusb_get_device_descriptor(dev, &desc);
    status = libusb_get_string_descriptor_ascii(handle, desc.iSerialNumber, buffer, sizeof buffer);
    if (status >= 0) {
      printf("serial %s\n", (char *)buffer);
      return 0;
    }
  } else if (strcmp(name, "kernel") == 0) {
    status = libusb_kernel_driver_active(handle, 0);
    if (status >= 0) {
      printf("kernel %d\n", status);
      return 0;
    }
  } else if (strcmp(name, "detach") == 0) {
    status = libusb_detach_kernel_driver(handle, 0);
  } else if (strcmp(name, "claim") == 0) {
    status = libusb_claim_interface(handle, 0);
  } else if (strcmp(name, "release") == 0) {
    status = libusb_release_interface(handle, 0);
  } else if (strcmp(name, "close") == 0) {
    libusb_close(handle);
    handle = NULL;
    status = 0;
  } else if (strcmp(name, "out") == 0) {
    *used = 2;
    status = libusb_bulk_transfer(handle, 0x01, (unsigned char *)argv[1], (int)strlen(argv[1]), &moved, 1000);
    printf("out %s %d\n", status_text(status), moved);
    return 0;
  } else if (strcmp(name, "outhex") == 0) {
    *used = 2;
    int size = 0;
    for (const char *hex = argv[1]; hex[0] && hex[1] && size < (int)sizeof buffer; hex += 2) {
      char byte[3] = {hex[0], hex[1], 0};
      buffer[size++] = (unsigned char)strtol(byte, NULL, 16);
    }
    status = libusb_bulk_transfer(handle, 0x01, buffer, size, &moved, 1000);
    printf("outhex %s %d\n", status_text(status), moved);
    return 0;
  } else if (strcmp(name, "outzeros") == 0) {
    *used = 3;
    int size = atoi(argv[1]);
    unsigned char *zeros = calloc(1, (size_t)size + 1);
    status = libusb_bulk_transfer(handle, 0x01, zeros, size, &moved, (unsigned)atoi(argv[2]));
    free(zeros);
    printf("outzeros %s %d\n", status_text(status), moved);
    return 0;
  } else if (strcmp(name, "in") == 0) {
    *used = 3;
    status = libusb_bulk_transfer(handle, 0x81, buffer, atoi(argv[1]), &moved, (unsigned)atoi(argv[2]));
    printf("in %s %d ", status_text(status), moved);
    print_escaped(buffer, moved);
    printf("\n");
    return 0;
  } else if (strcmp(name, "download") == 0) {
    *used = 2;
    return download_file(argv[1]);
  } else if (strcmp(name, "zeros") == 0 || strcmp(name, "pattern") == 0) {
    *used = 3;
    status = send_zeros(atoll(argv[1]), atoi(argv[2]), strcmp(name, "pattern") == 0);
    if (status == 0) return 0;
  } else if (strcmp(name, "memfile") == 0) {
    *used = 3;
    status = send_memfile(argv[1], atoi(argv[2]));
    if (status == 0) return 0;
  } else if (strcmp(name, "reset") == 0) {
    status = libusb_reset_device(handle);
  } else if (strcmp(name, "clearhalt") == 0) {
    *used = 2;
    status = libusb_clear_halt(handle, (unsigned char)strtol(argv[1], NULL, 0));
  } else if (strcmp(name, "maxpacket") == 0) {
    *used = 2;
    status = libusb_get_max_packet_size(libusb_get_device(handle), (unsigned char)strtol(argv[1], NULL, 0));
    printf("maxpacket %d\n", status);
    return 0;
  } else if (strcmp(name, "sleep") == 0) {
    *used = 2;
    usleep((useconds_t)atoi(argv[1]) * 1000);
    return 0;
  } else {
    fprintf(stderr, "unknown step %s\n", name);
    return 2;
  }
  printf("%s %s\n", name, status_text(status));
  return 0;
}

int main(int argc, char **argv) {
  int status = libusb_init(&ctx);
  if (status != 0) {
    printf("init %s\n", status_text(status));
    return 1;
  }
  for (int i = 1; i < argc;) {
    int used;
    if (step(argv + i, &used) != 0) return 2;
    i += used;
    fflush(stdout);
  }
  if (handle) libusb_close(handle);
  libusb_exit(ctx);
  return 0;
}
