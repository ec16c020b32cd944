# The two commands of the README: `make run` runs the lab on the bundled example (another with
# `make run LAB=examples/...json`), building only the lab and the driver modules it loads;
# `make test` builds with the sanitizers and runs every test.

PACKAGES := cmake ninja-build g++ make libgtest-dev libgmock-dev googletest \
            libbenchmark-dev libssl-dev nlohmann-json3-dev libcli11-dev tshark

LAB ?= examples/lab.json

.PHONY: run test deps

run: deps
	@[ -f build/release/build.ninja ] || cmake --preset release >/dev/null
	@cmake --build --preset release --target simhost_lab -- --quiet
	@build/release/bin/simhost run $(LAB)

test: deps
	@[ -f build/dev/build.ninja ] || cmake --preset dev >/dev/null
	@cmake --build --preset dev -- --quiet
	@tools/ctest-compact --preset dev

deps:
	@missing=""; for p in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "Installing:$$missing"; \
	    export DEBIAN_FRONTEND=noninteractive; \
	    apt-get update -qq && apt-get install -y -qq $$missing >/dev/null || exit 1; \
	  else \
	    echo "Missing packages. Run:"; echo "  sudo apt-get install -y$$missing"; exit 1; \
	  fi; \
	fi
