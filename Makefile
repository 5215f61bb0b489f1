# make run   installs what is missing, builds, and starts the program.
# make test  installs what is missing, builds, starts the test services and runs every test.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps build run test clean

all: build

deps:
	@bash tools/install-deps.sh

build: deps
	@bash tools/build-frontend.sh
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# Without a display the window opens on a virtual one (Xvfb).
run: build
	@if [ -n "$$DISPLAY$$WAYLAND_DISPLAY" ]; then ./$(BUILD)/quillmor-desktop; \
	else echo "No display: running on a virtual one (xvfb-run)"; xvfb-run -a -s "-screen 0 1600x1000x24" ./$(BUILD)/quillmor-desktop; fi

test: build
	@bash tools/test-services.sh start
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD)
