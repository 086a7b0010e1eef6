# The two commands of the README:
#   make run [FORMULA=path/to/file.cnf] [ARGS="-seed 7"]
#   make test [WERROR=ON]
# Both install what a fresh Debian machine lacks before they build: make run
# what building and running need, make test also what the tests need.

BUILD    ?= build
FORMULA  ?= examples/small.cnf
ARGS     ?=
JOBS     ?= $(shell nproc 2>/dev/null || echo 2)
WERROR   ?= OFF
# Building and running: the compiler, the counters' libraries, the four
# decompression libraries, python3 for the front end, help2man for the
# manual pages.
RUN_PACKAGES := cmake make g++ libgmp-dev libbdd-dev libcadical-dev \
                zlib1g-dev liblzma-dev libbz2-dev libzstd-dev python3 help2man
# The tests: GoogleTest and Google Benchmark, matplotlib for the suite's
# figures, a Slurm cluster, GNU parallel and sshd for its engines, the
# compressors that make the archives the readers are tested on, the Debian
# package tools, pip for the Python API, and clang-format for CI.
TEST_PACKAGES := $(RUN_PACKAGES) libgtest-dev libgmock-dev libbenchmark-dev \
                 python3-matplotlib slurmctld slurmd slurm-client parallel \
                 openssh-server openssh-client gzip xz-utils bzip2 zstd \
                 dpkg-dev lintian python3-pip python3-setuptools python3-venv \
                 clang-format

.PHONY: all setup setup-test build build-test run test clean

all: build

# $(1): the packages that must be there.
define install_missing
	@missing=""; \
	for p in $(1); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  if [ "$$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi; \
	  $$sudo apt-get update -qq && \
	  $$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	fi
endef

setup:
	$(call install_missing,$(RUN_PACKAGES))

setup-test:
	$(call install_missing,$(TEST_PACKAGES))

# Without the test packages the tests are left out (MORVANE_TESTS=AUTO);
# a build folder that has them keeps them.
build: setup
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DMORVANE_WERROR=$(WERROR)
	cmake --build $(BUILD) -j $(JOBS)

build-test: setup-test
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DMORVANE_WERROR=$(WERROR) -DMORVANE_TESTS=ON
	cmake --build $(BUILD) -j $(JOBS)

# morvane ends with status 1 after a normal run; only other statuses fail.
run: build
	@formula="$(abspath $(FORMULA))"; cd $(BUILD) && ./morvane $(ARGS) < "$$formula"; \
	status=$$?; [ $$status -eq 1 ] || exit $$status

test: build-test
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD)
