#!/usr/bin/python3
"""Unit tests of the pure functions of the Python package and of the entry
points' own argument handling: no child process, no build folder.

  unit_test.py [unittest arguments]
"""

import argparse
import dataclasses
import io
import json
import os
import runpy
import sys
import unittest
from contextlib import redirect_stdout
from decimal import Decimal

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
sys.path.insert(0, os.path.join(SOURCE_DIR, "python"))
from morvane import (budget, engines, logformat, reports, results, running,  # noqa: E402
                     schedule, study, tasks)
from morvane.manifest import Formula  # noqa: E402

# The entry points are scripts; their functions are loaded without running main.
SUITE = runpy.run_path(os.path.join(SOURCE_DIR, "bench", "suite"), run_name="suite")
MC = runpy.run_path(os.path.join(SOURCE_DIR, "tools", "morvane-mc"), run_name="morvane_mc")


def engine_args(**given):
    """The suite's engine arguments as parse_args leaves them."""
    values = dict(jobs=8, jobs_given=False, sbatch_args="", parallel_args="",
                  sshloginfile=":", retries=2, time_limit=600.0)
    values.update(given)
    return argparse.Namespace(**values)


def config(**given):
    values = dict(folder="/f", build_dir="/b", out="/o", cwd="/c", options="-cutoff 5",
                  time_limit=60.0, keep_tmp=False, compare=None, compare_regex="(x)",
                  commit="abc", build="d1", runner=("/usr/bin/python3", "/p/bench/suite"))
    values.update(given)
    return tasks.RunConfig(**values)


F = Formula(file="a.cnf", vars=3, clauses=2, exact=6, family="small")


class Slurm(unittest.TestCase):
    def test_slurm_time_rounds_up_and_counts_days(self):
        cases = [(0, "00:00:00"), (0.2, "00:00:01"), (59.5, "00:01:00"), (3599, "00:59:59"),
                 (3600, "01:00:00"), (86399, "23:59:59"), (86400, "1-00:00:00"),
                 (90061, "1-01:01:01"), (12 * 86400 + 5, "12-00:00:05")]
        for limit, text in cases:
            with self.subTest(limit=limit):
                self.assertEqual(engines.slurm_time(limit), text)

    def test_task_limit_covers_the_longest_budget_and_its_grace(self):
        grace = running.BUDGET_GRACE + running.BUDGET_TERM_GRACE
        cases = [(engine_args(time_limit=600.0), 600.0),
                 (engine_args(time_limit=10.0, budget=[]), 10.0),
                 (engine_args(time_limit=10.0, budget=[5.0, 40.0]), 40.0 + grace),
                 (engine_args(time_limit=900.0, budget=[5.0]), 900.0)]
        for args, limit in cases:
            with self.subTest(args=args):
                self.assertEqual(engines.task_limit(args), limit)

    def test_sbatch_commands_chunk_by_the_array_limit(self):
        p = engines.PREVIOUS_JOB
        cases = [  # tasks, array limit, arguments, commands
            (3, 1001, engine_args(), [
                (0, ["sbatch", "--parsable", "--array=0-2", "s.sh", "0"])]),
            (1, 1, engine_args(), [
                (0, ["sbatch", "--parsable", "--array=0-0", "s.sh", "0"])]),
            (5, 2, engine_args(sbatch_args="--qos=low --comment='a b'"), [
                (0, ["sbatch", "--parsable", "--array=0-1", "--qos=low", "--comment=a b",
                     "s.sh", "0"]),
                (2, ["sbatch", "--parsable", "--array=0-1", "--qos=low", "--comment=a b",
                     "s.sh", "2"]),
                (4, ["sbatch", "--parsable", "--array=0-0", "--qos=low", "--comment=a b",
                     "s.sh", "4"])]),
            # A throttle holds for one array only: each later one waits.
            (5, 2, engine_args(jobs=3, jobs_given=True), [
                (0, ["sbatch", "--parsable", "--array=0-1%3", "s.sh", "0"]),
                (2, ["sbatch", "--parsable", "--array=0-1%3", "--dependency=afterany:" + p,
                     "s.sh", "2"]),
                (4, ["sbatch", "--parsable", "--array=0-0%3", "--dependency=afterany:" + p,
                     "s.sh", "4"])]),
            (4, 4, engine_args(jobs=1, jobs_given=True), [
                (0, ["sbatch", "--parsable", "--array=0-3%1", "s.sh", "0"])]),
        ]
        for count, limit, args, commands in cases:
            with self.subTest(count=count, limit=limit, args=args):
                self.assertEqual(engines.sbatch_commands("s.sh", count, limit, args), commands)

    def test_printed_commands_chain_through_a_shell_variable(self):
        cases = [
            (engine_args(sbatch_args="--comment='a b'"),
             ["  sbatch --array=0-1 '--comment=a b' /j/s.sh 0",
              "  sbatch --array=0-0 '--comment=a b' /j/s.sh 2"]),
            (engine_args(jobs=2, jobs_given=True),
             ["  j=$(sbatch --parsable --array=0-1%2 /j/s.sh 0)",
              "  j=$(sbatch --parsable --array=0-0%2 --dependency=afterany:$j /j/s.sh 2)"]),
        ]
        for args, lines in cases:
            with self.subTest(args=args):
                out = io.StringIO()
                with redirect_stdout(out):
                    engines.print_sbatch_commands(engines.sbatch_commands("/j/s.sh", 3, 2, args))
                self.assertEqual(out.getvalue().splitlines(), lines)


class Parallel(unittest.TestCase):
    def test_command_line(self):
        cfg = config(runner=("/usr/bin/python3", "/a b/bench/suite"))
        run = "/usr/bin/python3 '/a b/bench/suite' --run-task /o/jobs/j.json {}"
        cases = [
            (engine_args(), ["parallel", "--joblog", "L", "--halt", "never", "--sshlogin", ":",
                             run, ":::", "0", "1", "2"]),
            (engine_args(sshloginfile="/h", retries=3, jobs=4, jobs_given=True,
                         parallel_args="--delay 1"),
             ["parallel", "--joblog", "L", "--halt", "never", "--sshloginfile", "/h",
              "--retries", "3", "--jobs", "4", "--delay", "1", run, ":::", "0", "1", "2"]),
        ]
        for args, cmd in cases:
            with self.subTest(args=args):
                self.assertEqual(
                    engines.parallel_command(cfg, "/o/jobs/j.json", 3, args, "L"), cmd)


class Tasks(unittest.TestCase):
    def test_ids_and_the_settings_that_would_share_one(self):
        G = dataclasses.replace(F, file="b.cnf")
        cases = [  # formulas, seeds, settings, compare, ids, clashing settings
            ([F], [1], [""], None, ["a.cnf.seed1.defaults"], []),
            ([F, G], [1, 2], ["-sa 50 30"], "c {file}",
             ["a.cnf.seed1.sa_50_30", "a.cnf.seed2.sa_50_30", "b.cnf.seed1.sa_50_30",
              "b.cnf.seed2.sa_50_30", "a.cnf.seed1.compare", "a.cnf.seed2.compare",
              "b.cnf.seed1.compare", "b.cnf.seed2.compare"], []),
            ([F], [1], ["-sa 50 30", "-sa  50 30", "-noise 1"], None,
             ["a.cnf.seed1.sa_50_30", "a.cnf.seed1.sa_50_30", "a.cnf.seed1.noise_1"],
             [("-sa 50 30", "-sa  50 30")]),
            ([F], [1], ["", "  ", "-"], None, ["a.cnf.seed1.defaults"] * 3,
             [("", "  "), ("", "-")]),
        ]
        for formulas, seeds, settings, compare, ids, clashes in cases:
            with self.subTest(settings=settings, compare=compare):
                made = tasks.make_tasks(formulas, seeds, settings, compare)
                self.assertEqual([t.id for t in made], ids)
                self.assertEqual([(a.setting, b.setting) for a, b in tasks.clashing_ids(made)],
                                 clashes)

    def test_stamp_holds_what_a_record_must_agree_with(self):
        run = tasks.Task(results.MORVANE, F, 3, "-sa 50 30")
        other = tasks.Task(results.COMPARE, F, 3)
        cfg = config(compare="c {file}")
        self.assertEqual(tasks.stamp(cfg, run), {
            "counter": results.MORVANE, "seed": 3, "exact": "6", "time_limit": 60.0,
            "build": "d1", "options": "-cutoff 5", "setting": "-sa 50 30"})
        self.assertEqual(tasks.stamp(cfg, other), {
            "counter": results.COMPARE, "seed": 3, "exact": "6", "time_limit": 60.0,
            "compare": "c {file}", "compare_regex": "(x)", "cwd": "/c"})
        # Each change below asks for a new run of the one counter and not the other.
        cases = [  # changed configuration, morvane's stamp changes, the other's
            (dict(commit="def"), False, False),
            (dict(build="d2"), True, False),
            (dict(options="-cutoff 6"), True, False),
            (dict(time_limit=61.0), True, True),
            (dict(compare="d {file}"), False, True),
            (dict(compare_regex="(y)"), False, True),
            (dict(cwd="/elsewhere"), False, True),
            (dict(out="/p", folder="/g", keep_tmp=True), False, False),
        ]
        for change, morvane_changes, other_changes in cases:
            with self.subTest(change=change):
                changed = dataclasses.replace(cfg, **change)
                self.assertEqual(tasks.stamp(changed, run) != tasks.stamp(cfg, run),
                                 morvane_changes)
                self.assertEqual(tasks.stamp(changed, other) != tasks.stamp(cfg, other),
                                 other_changes)
        self.assertNotEqual(tasks.stamp(cfg, run), tasks.stamp(cfg, dataclasses.replace(
            run, formula=dataclasses.replace(F, exact=7))))

    def test_run_config_is_frozen_and_survives_a_job_file(self):
        cfg = config(compare="c {file}")
        with self.assertRaises(dataclasses.FrozenInstanceError):
            cfg.out = "/elsewhere"
        data = json.loads(json.dumps(cfg.to_json()))
        self.assertEqual(data["version"], tasks.JOB_VERSION)
        self.assertEqual(tasks.RunConfig.from_json(data), cfg)
        with self.assertRaises(ValueError):
            tasks.RunConfig.from_json(dict(data, version=tasks.JOB_VERSION + 1))
        del data["runner"]
        with self.assertRaises(KeyError):
            tasks.RunConfig.from_json(data)

    def test_slug(self):
        cases = [("", "defaults"), ("  ", "defaults"), ("-sa 50 30", "sa_50_30"),
                 ("-noise 1 2 -seed=3", "noise_1_2_-seed_3"), ("budget 0.5", "budget_0.5"),
                 ("-x/../y", "x_.._y")]
        for setting, slug in cases:
            with self.subTest(setting=setting):
                self.assertEqual(running.slug(setting), slug)


class Numbers(unittest.TestCase):
    def test_parse_number(self):
        cases = [("6.000000", Decimal(6)), ("0.000000", Decimal(0)), ("-3", Decimal(-3)),
                 ("1.5e+300", Decimal("1.5e300")), ("1" + "0" * 400, Decimal(10) ** 400),
                 ("inf", Decimal("Infinity")), ("nan", None), ("-nan", None), ("", None),
                 ("6 solutions", None), ("0x10", None)]
        for text, value in cases:
            with self.subTest(text=text):
                got = logformat.parse_number(text)
                self.assertEqual(got, value)
                if value is not None:
                    self.assertIsInstance(got, Decimal)

    def test_logarithms_beyond_a_double(self):
        cases = [(0, float("-inf")), (1, 0.0), (8, 3.0), (1 << 2000, 2000.0),
                 (Decimal(0), float("-inf")), (Decimal("0.5"), -1.0),
                 (Decimal(2) ** 3000, 3000.0), (Decimal("Infinity"), float("inf"))]
        for i, (value, log) in enumerate(cases):
            with self.subTest(case=i):
                self.assertAlmostEqual(logformat.log2(value), log, places=9)
        for value in (-1, Decimal(-1), Decimal("-Infinity")):
            with self.subTest(value=value):
                self.assertNotEqual(logformat.log2(value), logformat.log2(value))  # nan

    def test_round_to_int_halves_to_even(self):
        cases = [("2.5", 2), ("3.5", 4), ("6.000000", 6), ("-0.5", 0),
                 ("1" + "0" * 40 + ".4", 10 ** 40)]
        for text, value in cases:
            with self.subTest(text=text):
                self.assertEqual(logformat.round_to_int(Decimal(text)), value)

    def test_log2_error(self):
        cases = [(None, 6, None), (Decimal(6), None, None), (Decimal(0), 0, 0.0),
                 (Decimal(12), 6, 1.0), (Decimal(3), 6, -1.0), (Decimal(5), 0, float("inf")),
                 (Decimal(0), 6, float("-inf")), (Decimal(2) ** 1001, 1 << 1000, 1.0)]
        for estimate, exact, error in cases:
            with self.subTest(estimate=estimate, exact=exact):
                got = results.log2_error(estimate, exact)
                if error is None:
                    self.assertIsNone(got)
                else:
                    self.assertAlmostEqual(got, error, places=9)

    def test_c_integer_reads_as_percent_i_does(self):
        cases = [("12", 12), ("-5", -5), (" +7", 7), ("0x1F", 31), ("017", 15), ("0", 0),
                 ("08", 0), ("12abc", 12), ("0x", 0), ("abc", None), ("", None), ("-", None)]
        for text, value in cases:
            with self.subTest(text=text):
                self.assertEqual(budget.c_integer(text), value)

    def test_cutoff_of_takes_the_last_and_clamps(self):
        top = budget.MAX_CUTOFF
        cases = [([], budget.DEFAULT_CUTOFF), (["-cutoff", "500"], 500),
                 (["-cutoff", "500", "-seed", "2", "-cutoff", "0x10"], 16),
                 (["-cutoff", "500", "-cutoff", "soon"], budget.DEFAULT_CUTOFF),
                 (["-cutoff"], budget.DEFAULT_CUTOFF),
                 (["-cutoff", str(1 << 80)], top), (["-cutoff", str(-(1 << 80))], -top - 1)]
        for options, cutoff in cases:
            with self.subTest(options=options):
                self.assertEqual(budget.cutoff_of(options), cutoff)

    def test_seed_of_reads_as_morvane_does(self):
        # "%u": decimal only, the magnitude held at 2^32 - 1, a minus sign
        # taken modulo 2^32; None without a seed or with one morvane refuses.
        cases = [([], None), (["-seed", "7"], 7), (["-seed", "7", "-seed", "010"], 10),
                 (["-seed", "12abc"], 12), (["-seed", "0x10"], 0), (["-seed", "-1"], (1 << 32) - 1),
                 (["-seed", str(1 << 40)], (1 << 32) - 1), (["-seed", "soon"], None),
                 (["-seed"], None)]
        for options, seed in cases:
            with self.subTest(options=options):
                self.assertEqual(budget.seed_of(options), seed)
        self.assertEqual(budget.without_seed(["-seed", "3", "-sa", "50", "30", "-seed", "4"]),
                         ["-sa", "50", "30"])

    def test_estimates_seeds_and_their_mean(self):
        self.assertEqual(schedule.seeds(5, 3), [5, 6, 7])
        self.assertEqual(schedule.seeds((1 << 32) - 1, 2), [(1 << 32) - 1, 0])
        drawn = schedule.seeds(None, 3)
        self.assertEqual(len(drawn), 3)
        self.assertTrue(all(0 <= s < 1 << 32 for s in drawn))
        self.assertEqual(schedule.estimates_at_once(5), 5)
        self.assertTrue(1 <= schedule.estimates_at_once() <= schedule.MAX_ESTIMATES)
        cases = [  # (log10, count) pairs, the answer's log10 and count
            ([(2.0, Decimal(100))], 2.0, Decimal(100)),
            ([(3.0, Decimal(1000)), (1.0, Decimal(10)), (2.0, Decimal(100))], 2.0, Decimal(100)),
            # A stray estimate moves the answer by its share only.
            ([(1.0, Decimal(10)), (1.0, Decimal(10)), (4.0, Decimal(10000))], 2.0, Decimal(100)),
            ([(1.0, Decimal(10)), (3.0, Decimal(1000))], 2.0, Decimal(100)),
            # An estimate of 0 counts only when all are 0.
            ([(float("-inf"), Decimal(0)), (1.0, Decimal(10)), (5.0, Decimal(10) ** 5)],
             3.0, Decimal(1000)),
            ([(float("-inf"), Decimal(0)), (float("-inf"), Decimal(0))], float("-inf"), None),
            ([(400.5, None), (400.5, None)], 400.5, None),
        ]
        for estimates, log10, count in cases:
            with self.subTest(estimates=estimates):
                got = schedule.combine(estimates)
                self.assertEqual(got[0], log10)
                if count is not None:
                    self.assertEqual(got[1], count)
                if log10 != float("-inf"):
                    self.assertAlmostEqual(logformat.log10(got[1]), log10, places=9)
        self.assertEqual(schedule.combine([(float("-inf"), Decimal(0))] * 2)[1], 0)
        # Only the estimates made with at least half the most tries answer.
        for tries, kept in (([1000], [True]), ([1000, 296, 1000], [True, False, True]),
                            ([296, 310], [True, True]), ([1000, 770, 500, 499],
                                                         [True, True, True, False])):
            self.assertEqual(schedule.kept(tries), kept)
        for options, tries in (([], 1000), (["-tries", "296"], 296),
                               (["-tries", "296", "-restart", "500"], 500),
                               (["-restart", "50", "-tries", "0x10"], 16)):
            self.assertEqual(budget.tries_of(options), tries)
        self.assertEqual(schedule.spread_line([(1.0, Decimal(10)), (3.5, None)]),
                         "estimates: 2, log10 from 1.000000 to 3.500000, mean 2.250000")
        self.assertEqual(schedule.handoff(50, 180), ["-exact_count", "50",
                                                     "-exact_time_limit", "5"])
        self.assertEqual(schedule.handoff(-150, 10), ["-exact_count", "-150",
                                                      "-exact_time_limit", "1"])
        for options, own in ((["-exact_count", "9"], True), (["-exact_time_limit", "2"], True),
                             (["-sa", "50", "30"], False)):
            self.assertEqual(schedule.sets_handoff(options), own)

    def test_later_stages_follow_the_pace_of_the_first(self):
        cases = [  # variables, variables gone per second, seconds left, the plan
            # Nothing measured: the hand-off at 150 variables, as it is.
            (None, None, 140, ([-150], [])),
            (500, None, 140, ([-150], [])),
            (500, 0.0, 140, ([-150], [])),
            (500, 1.0, 0, ([-150], [])),
            # Fast enough to reach 60% of 760 within a fifth of the time:
            # a middle stage at 456 variables first.
            (760, 10.0, 160, ([-456, -150], [])),
            # Too slow for the middle stage, fast enough for 150.
            (760, 6.0, 160, ([-150], [])),
            # Too few variables for a middle stage well above 150.
            (300, 10.0, 160, ([-150], [])),
            # Too slow to reach 150 variables within 70% of the time: fewer
            # tries in proportion (1000 * 0.7 * 140 / 330 = 296)...
            (480, 1.0, 140, ([-150], ["-tries", "296"])),
            # ... but never fewer than 200.
            (480, 0.1, 140, ([-150], ["-tries", "200"])),
        ]
        for variables, rate, remaining, plan in cases:
            with self.subTest(variables=variables, rate=rate, remaining=remaining):
                self.assertEqual(schedule.stage_plan(variables, rate, remaining), plan)
        probes = [  # the first of several processors: variables, rate, seconds left, plan
            # The middle stage whatever the pace, too slow or unmeasured...
            (760, 6.0, 160, ([-456, -150], [])),
            (760, None, 160, ([-456, -150], [])),
            # ... and with its tries, where the others would cut theirs.
            (480, 1.0, 140, ([-288, -150], [])),
            # No room for a middle stage well above 150, or nothing left.
            (300, 10.0, 160, ([-150], [])),
            (None, None, 140, ([-150], [])),
            (760, 10.0, 0, ([-150], [])),
        ]
        for variables, rate, remaining, plan in probes:
            with self.subTest(probe=True, variables=variables, rate=rate, remaining=remaining):
                self.assertEqual(schedule.stage_plan(variables, rate, remaining, probe=True),
                                 plan)

    def test_the_answer_keeps_the_estimates_of_the_fewest_sampled_steps(self):
        cases = [  # sampled steps of each estimate, which are kept
            ([182], [True]),
            # A probe's estimates at 60% of the variables against those at
            # 150: only the probe's.
            ([270, 182, 268, 186], [False, True, False, True]),
            # One stage's estimates all stay (within a quarter of the fewest).
            ([243, 247, 216], [True, True, True]),
            ([100, 125, 126], [True, True, False]),
            # An estimate counted whole at once has no sampled steps: it alone.
            ([0, 40], [True, False]),
            # Steps unknown (a record from before they were kept): kept.
            ([None, 300, 200], [True, False, True]),
            ([None, None], [True, True]),
        ]
        for steps, kept in cases:
            with self.subTest(steps=steps):
                self.assertEqual(schedule.fewest_steps(steps), kept)

    def test_a_slot_makes_another_estimate_while_one_fits(self):
        cases = [  # rounds made, seconds the last took, seconds left, --estimates, again?
            (1, 60.0, 100.0, None, True),
            (1, 60.0, 80.0, None, False),     # another would not fit
            (1, 2.0, 100.0, None, False),     # too fast to have sampled much
            (1, 60.0, 100.0, 3, False),       # the user chose how many
            (schedule.MAX_ROUNDS - 1, 20.0, 100.0, None, True),
            (schedule.MAX_ROUNDS, 20.0, 100.0, None, False),
        ]
        for rounds, took, remaining, asked, want in cases:
            with self.subTest(rounds=rounds, took=took, remaining=remaining, asked=asked):
                self.assertEqual(schedule.again(rounds, took, remaining, asked), want)
        self.assertEqual(schedule.next_seed(5, 6, 0), 6)
        self.assertEqual(schedule.next_seed(5, 6, 2), 6 + 2 * schedule.ROUND_SEEDS)
        self.assertEqual(schedule.next_seed(5, (1 << 32) - 1, 1), schedule.ROUND_SEEDS - 1)
        self.assertTrue(0 <= schedule.next_seed(None, 6, 1) < 1 << 32)

    def test_pace_reads_the_shrinking_formula_off_the_log(self):
        pace = schedule.Pace()
        self.assertEqual((pace.variables(), pace.rate()), (None, None))
        log = [(0.0, "morvane version 1.0\n"),
               (1.0, "current formula has 500 variables and 2000 clauses\n"),
               (2.0, "current formula has 500 variables and 2000 clauses\n")]
        for now, line in log:
            pace.see(line, now)
        self.assertEqual((pace.variables(), pace.rate()), (500, None))
        # What comes after the first hand-off is not sampling pace.
        for now, line in [(5.0, "current formula has 480 variables and 1900 clauses\n"),
                          (6.0, "invoking exact count\n"),
                          (9.0, "current formula has 470 variables and 1850 clauses\n")]:
            pace.see(line, now)
        self.assertEqual((pace.variables(), pace.rate()), (500, 5.0))

    def test_study_targets_cover_the_formulas_beyond_the_exact_phase(self):
        def run(file, seed, answer, error, seconds=100.0, state="ok"):
            return results.RunResult(file=file, seed=seed, setting="budget 300", answer=answer,
                                     log2_error=error, seconds=seconds, state=state)
        # counted.cnf is counted exactly on every seed and stays out; of the
        # six runs on the others, one gave no answer and one is 2 bits off.
        rows = [run("counted.cnf", s, "exact", 0.0) for s in (1, 2, 3)] + [
            run("a.cnf", 1, "estimate", 0.25), run("a.cnf", 2, "estimate", -0.5),
            run("a.cnf", 3, "exact", 0.0, seconds=20.0),
            run("b.cnf", 1, "estimate", 2.0, seconds=290.5),
            run("b.cnf", 2, "none", None, 305.0, "timed out"), run("b.cnf", 3, "estimate", 0.1)]
        self.assertEqual(study.target_lines(rows, "budget 300"), [
            "`budget 300` over the 2 formulas beyond the exact phase (6 runs):", "",
            "- answered: 5 of 6 (83%; target at least 90%)",
            "- median |log2 error|: 0.250 (target at most 0.7)",
            "- max |log2 error|: 2.000 (target at most 1.5); beyond it: 1",
            "- longest run: 305.0 s; wrong exact counts: 0"])
        self.assertEqual(study.target_lines(rows[:3], "budget 300"),
                         ["`budget 300`: every run was counted exactly."])

    def test_budget_settings_name_their_seconds(self):
        for seconds in (30.0, 0.5, 1e-3, 86400.0):
            with self.subTest(seconds=seconds):
                self.assertEqual(results.budget_seconds(results.budget_setting(seconds)),
                                 seconds)
        for setting in ("", "-sa 50 30", "budget ", "budget soon", "budgets 5"):
            with self.subTest(setting=setting):
                self.assertIsNone(results.budget_seconds(setting))

    def test_table_cells(self):
        cases = [(None, "-"), (Decimal(12), "12"), (Decimal("12.000000"), "12"),
                 (Decimal("0.25"), "0.25"), (Decimal(123456789012), "123456789012"),
                 (Decimal(1234567890123), "1.23e+12"), (Decimal(10) ** 400, "1.00e+400")]
        for value, cell in cases:
            with self.subTest(value=value):
                self.assertEqual(reports.fmt_count(value), cell)
        cases = [(None, "-"), (0.0, "+0.000"), (-1.23456, "-1.235"), (float("inf"), "inf"),
                 (float("-inf"), "-inf")]
        for err, cell in cases:
            with self.subTest(err=err):
                self.assertEqual(reports.fmt_err(err), cell)


class EntryPoints(unittest.TestCase):
    def test_suite_binds_morvane_options_to_their_option(self):
        attach = SUITE["attach_values"]
        cases = [
            (["F", "--options", "-nounitprop", "--seeds", "1"],
             ["F", "--options=-nounitprop", "--seeds", "1"]),
            (["--settings", "", "-sa 50 30", "-pickeven", "--jobs", "2"],
             ["--setting=", "--setting=-sa 50 30", "--setting=-pickeven", "--jobs", "2"]),
            (["--settings", "--jobs", "2"], ["--settings", "--jobs", "2"]),
            (["--compare", "-x {file}", "--compare-regex", "-(\\d+)"],
             ["--compare=-x {file}", "--compare-regex=-(\\d+)"]),
            (["--options"], ["--options"]),
        ]
        for argv, bound in cases:
            with self.subTest(argv=argv):
                self.assertEqual(attach(argv), bound)

    def test_suite_names_the_compared_counter_by_its_program(self):
        cases = [("/opt/bin/d4 {file}", "d4"), ("LC_ALL=C A_1=x ./sharpSAT -q {file}",
                                                  "sharpSAT"),
                 ("'/my counters/c' {file}", "c"), ("c 'unclosed", "c"), ("", "compare"),
                 ("X=1", "compare")]
        for command, name in cases:
            with self.subTest(command=command):
                self.assertEqual(SUITE["command_name"](command), name)

    def test_morvane_mc_time_limit(self):
        cases = [
            ([], (None, None, [])),
            (["-seed", "3"], (None, None, ["-seed", "3"])),
            (["--time-limit", "30", "-seed", "3"], (30.0, None, ["-seed", "3"])),
            (["-seed", "3", "--time-limit=0.5"], (0.5, None, ["-seed", "3"])),
            (["--time-limit", "5", "--time-limit", "7"], (7.0, None, [])),
            (["--estimates", "2", "--time-limit", "5", "-seed", "1"], (5.0, 2, ["-seed", "1"])),
            (["--time-limit", "5", "--estimates=4", "--estimates", "1"], (5.0, 1, [])),
        ]
        for options, parsed in cases:
            with self.subTest(options=options):
                self.assertEqual(MC["time_limit"](options), parsed)
        for options in (["--time-limit"], ["--time-limit", "0"], ["--time-limit=-1"],
                        ["--time-limit", "nan"], ["--time-limit", "inf"],
                        ["--time-limit", "soon"], ["--estimates", "2"],
                        ["--time-limit", "5", "--estimates", "0"],
                        ["--time-limit", "5", "--estimates", "-1"],
                        ["--time-limit", "5", "--estimates"]):
            with self.subTest(options=options):
                with self.assertRaises(ValueError):
                    MC["time_limit"](options)


if __name__ == "__main__":
    unittest.main()
