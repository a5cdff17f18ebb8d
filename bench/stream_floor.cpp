// The floor of carwatch-stream's memory: a C++ program with the receiver's libraries (OpenSSL's
// libssl and libcrypto, protobuf's lite runtime linked in as the receiver has it, libstdc++) that
// loads the same TLS server context (its certificate and key, the car CAs it verifies against and
// names in its request) and does nothing else. bench_stream_memory runs it beside the receiver
// and measures both the same way.
//
//   bench_stream_floor CERT KEY CAR_CA     prints "ready", then waits for its standard input to end

#include <google/protobuf/stubs/common.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_stream_floor CERT KEY CAR_CA\n");
    return 2;
  }
  // protobuf's runtime as the receiver starts it (its headers bring the standard streams).
  GOOGLE_PROTOBUF_VERIFY_VERSION;
  const std::string cert = argv[1], key = argv[2], carCa = argv[3];
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1 ||
      SSL_CTX_load_verify_locations(ctx, carCa.c_str(), nullptr) != 1) {
    ERR_print_errors_fp(stderr);
    return 1;
  }
  if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(carCa.c_str())) {
    SSL_CTX_set_client_CA_list(ctx, names);
  }
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
  SSL_CTX_free(ctx);
  return 0;
}
