# make run   installs what is missing, builds the program, and starts it.
# make test  installs what is missing, builds everything, starts the test services and runs every test.
# make bench builds and runs every benchmark (bench/README.md) and prints each one's ratio.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps configure build program run test sanitize bench clean

all: build

deps:
	@bash tools/install-deps.sh

configure: deps
	@bash tools/build-frontend.sh
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

# Everything: the program, its tools, the tests and the benchmarks.
build: configure
	@cmake --build $(BUILD) -j $(JOBS) --target all benchmarks

# The program alone, for running it.
program: configure
	@cmake --build $(BUILD) -j $(JOBS) --target quillmor-desktop

# Without a display the window opens on a virtual one (Xvfb).
run: program
	@if [ -n "$$DISPLAY$$WAYLAND_DISPLAY" ]; then ./$(BUILD)/quillmor-desktop; \
	else echo "No display: running on a virtual one (xvfb-run)"; xvfb-run -a -s "-screen 0 1600x1000x24" ./$(BUILD)/quillmor-desktop; fi

test: build
	@bash tools/test-services.sh start
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The unit tests (and the pg tests when the test cluster is up) built with
# AddressSanitizer and UndefinedBehaviorSanitizer in a folder of their own;
# any sanitizer report fails the run. Not part of `make test`.
sanitize: deps
	@bash tools/sanitize.sh build-sanitize $(JOBS)

# Not part of `make test`: benchmarks measure, they do not check.
bench: configure
	@cmake --build $(BUILD) -j $(JOBS) --target benchmarks
	@BUILD=$(BUILD) bash bench/run-all.sh

clean:
	rm -rf $(BUILD) build-sanitize
