// vendrel-devserver: runs the fake cloud server until SIGINT or SIGTERM.
#include "tools/devserver/DevServer.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>

namespace {

// Prints the usage text to the stream.
void usage(std::FILE* out) {
    std::fprintf(out,
                 "usage: vendrel-devserver [options]\n"
                 "  --host <address>     address to listen on (default 127.0.0.1)\n"
                 "  --port <port>        port to listen on (default 0: an ephemeral port)\n"
                 "  --data-dir <dir>     folder for file contents (default: a temporary folder)\n"
                 "  --tls on|off         HTTPS or plain HTTP (default on)\n"
                 "  --ca-cert <file>     CA certificate that signed --cert (reported to clients)\n"
                 "  --cert <file>        server certificate chain (PEM)\n"
                 "  --key <file>         server private key (PEM)\n"
                 "  --gen-certs <dir>    generate ca.pem, server.pem and server.key into <dir> and use them\n");
}

}  // namespace

int main(int argc, char** argv) {
    devserver::Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "vendrel-devserver: unknown option or missing value: %s\n", arg.c_str());
            usage(stderr);
            return 2;
        }
        const std::string value = argv[++i];
        if (arg == "--host") {
            options.host = value;
        } else if (arg == "--port") {
            char* end = nullptr;
            long port = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || port < 0 || port > 65535) {
                std::fprintf(stderr, "vendrel-devserver: bad port: %s\n", value.c_str());
                return 2;
            }
            options.port = static_cast<unsigned short>(port);
        } else if (arg == "--data-dir") {
            options.dataDir = value;
        } else if (arg == "--tls") {
            if (value != "on" && value != "off") {
                std::fprintf(stderr, "vendrel-devserver: --tls takes on or off\n");
                return 2;
            }
            options.tls = value == "on";
        } else if (arg == "--ca-cert") {
            options.caCertFile = value;
        } else if (arg == "--cert") {
            options.certFile = value;
        } else if (arg == "--key") {
            options.keyFile = value;
        } else if (arg == "--gen-certs") {
            options.certDir = value;
        } else {
            std::fprintf(stderr, "vendrel-devserver: unknown option: %s\n", arg.c_str());
            usage(stderr);
            return 2;
        }
    }
    if (options.tls && options.certFile.empty() != options.keyFile.empty()) {
        std::fprintf(stderr, "vendrel-devserver: --cert and --key go together\n");
        return 2;
    }
    if (options.tls && !options.certFile.empty() && !options.certDir.empty()) {
        std::fprintf(stderr, "vendrel-devserver: --gen-certs cannot be combined with --cert/--key\n");
        return 2;
    }

    // Block the stop signals before any thread starts, then wait for one.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    devserver::DevServer server(options);
    try {
        server.start();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vendrel-devserver: %s\n", e.what());
        return 1;
    }
    std::printf("listening on %s\n", server.origin().c_str());
    if (options.tls) std::printf("ca certificate: %s\n", server.caCertFile().c_str());
    std::printf("data folder: %s\n", server.dataDir().c_str());
    std::fflush(stdout);

    int received = 0;
    sigwait(&signals, &received);
    server.stop();
    std::printf("stopped (%s)\n", received == SIGINT ? "SIGINT" : "SIGTERM");
    std::fflush(stdout);
    return 0;
}
