# The two commands of the README:
#   make run [FORMULA=path/to/file.cnf] [ARGS="-seed 7"]
#   make test [WERROR=ON]
# Both install what a fresh Debian machine lacks before they build.

BUILD    ?= build
FORMULA  ?= examples/small.cnf
ARGS     ?=
JOBS     ?= $(shell nproc 2>/dev/null || echo 2)
WERROR   ?= OFF
PACKAGES := cmake make g++ libgtest-dev libgmock-dev libbenchmark-dev \
            libgmp-dev libbdd-dev libcadical-dev python3 python3-matplotlib \
            slurmctld slurmd slurm-client parallel openssh-server openssh-client \
            clang-format

.PHONY: all setup build run test clean

all: build

setup:
	@missing=""; \
	for p in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  if [ "$$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi; \
	  $$sudo apt-get update -qq && \
	  $$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	fi

build: setup
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DMORVANE_WERROR=$(WERROR)
	cmake --build $(BUILD) -j $(JOBS)

# morvane ends with status 1 after a normal run; only other statuses fail.
run: build
	@formula="$(abspath $(FORMULA))"; cd $(BUILD) && ./morvane $(ARGS) < "$$formula"; \
	status=$$?; [ $$status -eq 1 ] || exit $$status

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD)
