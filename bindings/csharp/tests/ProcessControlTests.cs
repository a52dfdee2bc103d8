// The C# binding against the Linux build and real copies of the test fixture, under names no
// other program has. ZVPC_FIXTURE names the fixture program.

using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Linq;
using System.Reflection;
using System.Runtime.InteropServices;
using System.Threading;
using System.Threading.Tasks;
using NUnit.Framework;
using Zv.ProcessControl;

namespace Zv.ProcessControl.Tests
{
    [TestFixture]
    public class ProcessControlTests
    {
        private string folder;
        private readonly List<Process> children = new List<Process>();

        [SetUp]
        public void MakeFolder()
        {
            folder = Path.Combine(Path.GetTempPath(), "zvpc-cs-" + Guid.NewGuid().ToString("N"));
            Directory.CreateDirectory(folder);
        }

        [TearDown]
        public void StopAndRemove()
        {
            foreach (var child in children)
            {
                try
                {
                    if (!child.HasExited)
                    {
                        child.Kill();
                    }
                    child.WaitForExit();
                }
                catch (InvalidOperationException)
                {
                }
            }
            children.Clear();
            Directory.Delete(folder, true);
        }

        // A copy of the fixture running as folder/name, once it says it is ready.
        private Process Start(string name, params string[] arguments)
        {
            var program = Path.Combine(folder, name);
            if (!File.Exists(program))
            {
                File.Copy(Environment.GetEnvironmentVariable("ZVPC_FIXTURE"), program);
                Process.Start("chmod", "755 \"" + program + "\"").WaitForExit();
            }
            var start = new ProcessStartInfo(program, string.Join(" ", arguments))
            {
                UseShellExecute = false,
                RedirectStandardInput = true,
                RedirectStandardOutput = true,
            };
            var child = Process.Start(start);
            children.Add(child);
            Assert.AreEqual("ready", child.StandardOutput.ReadLine());
            return child;
        }

        [Test]
        public void FindsAndCountsAProgramByNameAndFolder()
        {
            var before = DateTime.UtcNow;
            var child = Start("zvpc-cs-find");
            var found = ProcessControl.Find(new Selector { Name = "zvpc-cs-find" });
            Assert.AreEqual(1, found.Count);
            Assert.AreEqual((uint)child.Id, found[0].Pid);
            Assert.AreEqual((uint)Process.GetCurrentProcess().Id, found[0].ParentPid);
            Assert.AreEqual(Path.Combine(folder, "zvpc-cs-find"), found[0].Path);
            Assert.AreNotEqual(0ul, found[0].StartTime);
            // Linux gives the boot time in whole seconds, hence the margin.
            Assert.IsTrue(found[0].Started.HasValue);
            Assert.AreEqual(DateTimeKind.Utc, found[0].Started.Value.Kind);
            Assert.That(found[0].Started.Value,
                        Is.InRange(before.AddSeconds(-2), DateTime.UtcNow.AddSeconds(2)));
            Assert.AreEqual("", found[0].Description);
            Assert.AreEqual(Environment.UserName, found[0].User);
            Assert.AreEqual(1u, ProcessControl.Count(new Selector
            {
                Folder = folder,
                Names = new[] { "zvpc-cs-none", "zvpc-cs-find" },
            }));
            Assert.AreEqual(0u, ProcessControl.Count(new Selector { Name = "zvpc-cs-none" }));
        }

        [Test]
        public void ClosesPolitelyAndByForce()
        {
            var polite = Start("zvpc-cs-polite");
            var deaf = Start("zvpc-cs-deaf", "--ignore-term");
            var both = new Selector { Names = new[] { "zvpc-cs-polite", "zvpc-cs-deaf" } };
            var report = ProcessControl.Close(both,
                new CloseOptions { Timeout = TimeSpan.FromMilliseconds(300) });
            var outcomes = report.Processes.ToDictionary(entry => entry.Process.Pid,
                                                         entry => entry.Outcome);
            Assert.AreEqual("closed", outcomes[(uint)polite.Id]);
            Assert.AreEqual("still-running", outcomes[(uint)deaf.Id]);
            Assert.AreEqual(1u, report.Running);

            report = ProcessControl.Close(new Selector { Name = "zvpc-cs-deaf" },
                new CloseOptions { Timeout = TimeSpan.FromMilliseconds(300), Force = true });
            Assert.AreEqual(1, report.Processes.Count);
            Assert.AreEqual("forced", report.Processes[0].Outcome);
            Assert.AreEqual(0u, report.Running);
            Assert.AreEqual(0u, ProcessControl.Wait(new Selector { Name = "zvpc-cs-deaf" },
                                                    TimeSpan.FromSeconds(1)));
        }

        [Test]
        public void AProgramWhoseExecutableWasReplacedIsOutdatedAndCloses()
        {
            var child = Start("zvpc-cs-outdated");
            var program = Path.Combine(folder, "zvpc-cs-outdated");
            var selector = new Selector { Name = "zvpc-cs-outdated", Outdated = true };
            Assert.AreEqual(0, ProcessControl.Find(selector).Count);
            File.Copy(program, Path.Combine(folder, "new"));
            File.Move(Path.Combine(folder, "new"), program + ".moved");
            File.Delete(program);
            File.Move(program + ".moved", program);
            var found = ProcessControl.Find(selector);
            Assert.AreEqual(1, found.Count);
            Assert.AreEqual((uint)child.Id, found[0].Pid);
            Assert.AreEqual(1u, found[0].Uses);
            Assert.AreEqual(new[] { program }, found[0].UsePaths.ToArray());
            Assert.AreEqual(1u, found[0].OutdatedCount);
            Assert.IsFalse(found[0].NeedsReboot);
            var report = ProcessControl.Close(selector,
                new CloseOptions { Settle = TimeSpan.Zero });
            Assert.AreEqual(1, report.Processes.Count);
            Assert.AreEqual("closed", report.Processes[0].Outcome);
            Assert.AreEqual(0u, report.NeedsReboot);
        }

        [Test]
        public void AProgramThatNoManagerRunsHasNoServiceAndClosesAsEver()
        {
            var plain = Start("zvpc-cs-plain");
            var selector = new Selector { Name = "zvpc-cs-plain" };
            var found = ProcessControl.Find(selector);
            Assert.AreEqual(1, found.Count);
            Assert.AreEqual("", found[0].Service);
            var report = ProcessControl.Close(selector,
                new CloseOptions { Timeout = TimeSpan.FromSeconds(5), Services = true });
            Assert.AreEqual(1, report.Processes.Count);
            Assert.AreEqual((uint)plain.Id, report.Processes[0].Process.Pid);
            Assert.AreEqual("closed", report.Processes[0].Outcome);
            Assert.AreEqual(0u, report.Stopped);
        }

        [Test]
        public void ACloseOfAFolderNamesEveryFileUsedAndSettlesAsAsked()
        {
            var data = Path.Combine(folder, "data.txt");
            File.WriteAllText(data, "zvpc");
            var child = Start("zvpc-cs-uses", "--open", data);
            var record = ProcessControl.Find(new Selector { Folder = folder, UsingFolder = true })
                             .Single(process => process.Pid == (uint)child.Id);
            Assert.AreEqual(record.UsePath, record.UsePaths[0]);
            CollectionAssert.AreEquivalent(new[] { data, Path.Combine(folder, "zvpc-cs-uses") },
                                           record.UsePaths);
            Assert.Throws<ArgumentOutOfRangeException>(() => ProcessControl.Close(
                new Selector { Folder = folder },
                new CloseOptions { Settle = TimeSpan.FromMilliseconds(-1) }));
            var report = ProcessControl.Close(
                new Selector { Folder = folder, UsingFolder = true },
                new CloseOptions { Timeout = TimeSpan.FromSeconds(5), Settle = TimeSpan.Zero });
            Assert.AreEqual(new[] { Tuple.Create((uint)child.Id, "closed") },
                            report.Processes.Select(entry => Tuple.Create(entry.Process.Pid,
                                                                          entry.Outcome)));
            Assert.AreEqual(new[] { 0u, 0u }, new[] { report.Running, report.HeldFiles });
        }

        // No service manager runs here to set them: a record as the library gives one, through
        // the binding's own reading of it.
        [TestCase(0x10u, true, false, false, false)]
        [TestCase(0x20u, false, true, false, false)]
        [TestCase(0x40u, false, false, true, false)]
        [TestCase(0x100u, false, false, false, true)]
        public void EachServiceFlagOfARecordSetsItsOwnProperty(uint flag, bool notStopped,
                                                               bool shared, bool transient,
                                                               bool stopping)
        {
            var processOf = typeof(ProcessControl).Assembly.GetType("Zv.ProcessControl.Native")
                .GetMethod("ProcessOf", BindingFlags.NonPublic | BindingFlags.Static);
            const int size = 256;
            var record = Marshal.AllocHGlobal(size);
            try
            {
                for (var i = 0; i < size; ++i)
                {
                    Marshal.WriteByte(record, i, 0);
                }
                // zvpc_process.flags, past size, pid and parent_pid.
                Marshal.WriteInt32(record, 12, (int)flag);
                var process = (ProcessInfo)processOf.Invoke(null, new object[] { record });
                Assert.AreEqual(new[] { notStopped, shared, transient, stopping },
                                new[] { process.ServiceNotStopped, process.ServiceShared,
                                        process.ServiceTransient, process.ServiceStopping });
            }
            finally
            {
                Marshal.FreeHGlobal(record);
            }
        }

        // A record of the given size, as a library of that version fills it: what lies past its
        // size is not read. The offsets are those of zvpc_process on a 64-bit system.
        [TestCase(88, "desc", "svc", "user", true)]
        [TestCase(80, "desc", "svc", "user", false)]
        [TestCase(64, "desc", "", "", false)]
        [TestCase(24, "", "", "", false)]
        public void AFieldOfARecordIsReadOnlyWhereItsSizeReachesIt(int size, string description,
                                                                    string service, string user,
                                                                    bool started)
        {
            Assume.That(IntPtr.Size == 8);
            var processOf = typeof(ProcessControl).Assembly.GetType("Zv.ProcessControl.Native")
                .GetMethod("ProcessOf", BindingFlags.NonPublic | BindingFlags.Static);
            var texts = new[] { "desc", "svc", "user" }
                .Select(text => Marshal.StringToHGlobalAnsi(text)).ToArray();
            var record = Marshal.AllocHGlobal(128);
            try
            {
                for (var i = 0; i < 128; ++i)
                {
                    Marshal.WriteByte(record, i, 0xff);
                }
                Marshal.WriteInt32(record, 0, size);
                Marshal.WriteInt32(record, 12, 0);
                Marshal.WriteInt64(record, 16, 12345);
                Marshal.WriteIntPtr(record, 24, IntPtr.Zero);
                Marshal.WriteIntPtr(record, 32, IntPtr.Zero);
                Marshal.WriteInt32(record, 40, 0);
                Marshal.WriteIntPtr(record, 48, IntPtr.Zero);
                Marshal.WriteIntPtr(record, 56, texts[0]);
                Marshal.WriteIntPtr(record, 64, texts[1]);
                Marshal.WriteIntPtr(record, 72, texts[2]);
                Marshal.WriteInt64(record, 80, 1700000000123);
                var process = (ProcessInfo)processOf.Invoke(null, new object[] { record });
                Assert.AreEqual(12345ul, process.StartTime);
                Assert.AreEqual(new[] { description, service, user },
                                new[] { process.Description, process.Service, process.User });
                Assert.AreEqual(started
                                    ? new DateTime(2023, 11, 14, 22, 13, 20, 123,
                                                   DateTimeKind.Utc)
                                    : (DateTime?)null,
                                process.Started);
                if (started)
                {
                    Assert.AreEqual(DateTimeKind.Utc, process.Started.Value.Kind);
                }
            }
            finally
            {
                Marshal.FreeHGlobal(record);
                foreach (var text in texts)
                {
                    Marshal.FreeHGlobal(text);
                }
            }
        }

        private static IEnumerable<TimeSpan> BadTimeouts
        {
            get
            {
                return new[]
                {
                    TimeSpan.FromTicks(-1), Timeout.InfiniteTimeSpan, TimeSpan.MinValue,
                    TimeSpan.FromDays(1) + TimeSpan.FromTicks(1), TimeSpan.MaxValue,
                };
            }
        }

        [Test]
        public void ABadTimeoutIsRefusedBeforeTheCall(
            [Values("Wait", "WaitAsync", "Close", "CloseAsync")] string method,
            [ValueSource("BadTimeouts")] TimeSpan timeout)
        {
            var child = Start("zvpc-cs-timeout");
            var selector = new Selector { Name = "zvpc-cs-timeout" };
            var options = new CloseOptions { Timeout = timeout, Force = true };
            var calls = new Dictionary<string, TestDelegate>
            {
                { "Wait", () => ProcessControl.Wait(selector, timeout) },
                { "WaitAsync", () => ProcessControl.WaitAsync(selector, timeout) },
                { "Close", () => ProcessControl.Close(selector, options) },
                { "CloseAsync", () => ProcessControl.CloseAsync(selector, options) },
            };
            Assert.Throws<ArgumentOutOfRangeException>(calls[method]);
            Assert.AreEqual(1u, ProcessControl.Count(selector));
            Assert.IsFalse(child.HasExited);
        }

        [TestCase(0L, 0u)]
        [TestCase(1L, 1u)]
        [TestCase(10000L, 1u)]
        [TestCase(10001L, 2u)]
        [TestCase(864000000000L, 86400000u)]
        public void ATimeoutIsRoundedUpToWholeMilliseconds(long ticks, uint milliseconds)
        {
            var convert = typeof(ProcessControl).Assembly.GetType("Zv.ProcessControl.Native")
                .GetMethod("Milliseconds", BindingFlags.NonPublic | BindingFlags.Static);
            Assert.AreEqual(milliseconds,
                            convert.Invoke(null, new object[] { TimeSpan.FromTicks(ticks), "t" }));
        }

        [Test]
        public void ADisposedRestartListIsRefusedBeforeTheCall(
            [Values("Close", "CloseAsync", "Restart", "RestartAsync")] string use)
        {
            var child = Start("zvpc-cs-disposed");
            var selector = new Selector { Name = "zvpc-cs-disposed" };
            var records = new RestartList();
            records.Dispose();
            records.Dispose();
            var options = new CloseOptions { Restart = records, Force = true };
            var uses = new Dictionary<string, TestDelegate>
            {
                { "Close", () => ProcessControl.Close(selector, options) },
                { "CloseAsync", () => ProcessControl.CloseAsync(selector, options) },
                { "Restart", () => records.Restart() },
                { "RestartAsync", () => records.RestartAsync() },
            };
            Assert.Throws<ObjectDisposedException>(uses[use]);
            Assert.AreEqual(1u, ProcessControl.Count(selector));
            Assert.IsFalse(child.HasExited);
        }

        [Test]
        public void TheAsyncFormsAnswerAsTheBlockingOnes()
        {
            var child = Start("zvpc-cs-async");
            var selector = new Selector { Name = "zvpc-cs-async", Folder = folder };
            var found = ProcessControl.Find(selector);
            var foundAsync = ProcessControl.FindAsync(selector);
            // The selector was copied before the call returned.
            selector.Name = "zvpc-cs-none";
            Func<ProcessInfo, string> fields = process => string.Join(
                "|", process.Pid, process.ParentPid, process.Name, process.Path, process.StartTime,
                process.Started, process.User);
            CollectionAssert.AreEqual(found.Select(fields), foundAsync.Result.Select(fields));
            selector.Name = "zvpc-cs-async";
            Assert.AreEqual(1u, ProcessControl.CountAsync(selector).Result);
            var report = ProcessControl.CloseAsync(selector,
                new CloseOptions { Timeout = TimeSpan.FromSeconds(5) }).Result;
            Assert.AreEqual((uint)child.Id, report.Processes.Single().Process.Pid);
            Assert.AreEqual("closed", report.Processes.Single().Outcome);
            Assert.AreEqual(0u, ProcessControl.WaitAsync(selector, TimeSpan.FromSeconds(1)).Result);
        }

        // Each thread closes a program of its own into the shared list, round after round;
        // one restart then starts every one of them once.
        [Test]
        public void ClosesOnTwoThreadsIntoOneListRecordEachProgramOnce()
        {
            const int rounds = 5;
            var alive = Path.Combine(folder, "alive");
            File.WriteAllText(alive, "\n");
            var names = new List<string>();
            try
            {
                using (var records = new RestartList())
                {
                    var closed = new List<uint>();
                    for (var round = 0; round < rounds; ++round)
                    {
                        var pair = new[] { "zvpc-cs-race-a" + round, "zvpc-cs-race-b" + round };
                        names.AddRange(pair);
                        var programs = pair.Select(name => Start(name, "--while", alive)).ToArray();
                        var reports = new CloseReport[pair.Length];
                        var failures = new Exception[pair.Length];
                        var threads = Enumerable.Range(0, pair.Length).Select(i => new Thread(() =>
                        {
                            try
                            {
                                reports[i] = ProcessControl.Close(new Selector { Name = pair[i] },
                                    new CloseOptions { Restart = records });
                            }
                            catch (Exception failure)
                            {
                                failures[i] = failure;
                            }
                        })).ToList();
                        threads.ForEach(thread => thread.Start());
                        threads.ForEach(thread => thread.Join());
                        for (var i = 0; i < pair.Length; ++i)
                        {
                            Assert.IsNull(failures[i]);
                            Assert.AreEqual("closed", reports[i].Processes.Single().Outcome);
                            closed.Add((uint)programs[i].Id);
                            programs[i].WaitForExit();
                        }
                    }
                    var results = records.Restart();
                    CollectionAssert.AreEquivalent(closed, results.Select(result => result.Pid));
                    CollectionAssert.AreEquivalent(
                        names, results.Where(result => result.Outcome == "restarted")
                                   .Select(result => result.Name));
                }
            }
            finally
            {
                File.Delete(alive);
            }
            var gone = new Selector { Names = names };
            Assert.AreEqual(0u, ProcessControl.Wait(gone, TimeSpan.FromSeconds(10)));
        }

        // The close holds the list: a Dispose meanwhile frees it only once the close is done.
        [Test]
        public void ADisposeDuringACloseWaitsForIt()
        {
            var deaf = Start("zvpc-cs-dispose-race", "--ignore-term");
            var records = new RestartList();
            var close = ProcessControl.CloseAsync(new Selector { Name = "zvpc-cs-dispose-race" },
                new CloseOptions { Timeout = TimeSpan.FromMilliseconds(300), Force = true,
                                   Restart = records });
            Thread.Sleep(100);
            records.Dispose();
            Assert.AreEqual("forced", close.Result.Processes.Single().Outcome);
            deaf.WaitForExit();
            Assert.Throws<ObjectDisposedException>(() => records.Restart());
        }

        [Test]
        public void ARestartBringsAClosedProgramBack()
        {
            var alive = Path.Combine(folder, "alive");
            File.WriteAllText(alive, "\n");
            var child = Start("zvpc-cs-restart", "--while", alive);
            var selector = new Selector { Name = "zvpc-cs-restart" };
            using (var records = new RestartList())
            {
                var report = ProcessControl.Close(selector, new CloseOptions { Restart = records });
                Assert.AreEqual("closed", report.Processes.Single().Outcome);
                child.WaitForExit();
                List<RestartResult> results;
                try
                {
                    results = records.Restart();
                }
                finally
                {
                    File.Delete(alive);
                }
                Assert.AreEqual(1, results.Count);
                Assert.AreEqual((uint)child.Id, results[0].Pid);
                Assert.AreEqual("restarted", results[0].Outcome);
                Assert.AreEqual(0, results[0].Reason);
                Assert.IsEmpty(records.Restart());
            }
            var deadline = DateTime.UtcNow.AddSeconds(10);
            while (ProcessControl.Count(selector) > 0 && DateTime.UtcNow < deadline)
            {
                Thread.Sleep(50);
            }
        }

        [Test]
        public void ABadFolderOrNameThrowsTheLibrarysStatusAndMessage()
        {
            var missing = Assert.Throws<ProcessControlException>(() =>
                ProcessControl.Find(new Selector { Folder = Path.Combine(folder, "missing") }));
            Assert.AreEqual(6, missing.Status);
            Assert.AreEqual("The folder does not exist or is not a folder.", missing.Message);
            var broad = Assert.Throws<ProcessControlException>(() =>
                ProcessControl.Close(new Selector { Folder = "/" }, new CloseOptions()));
            Assert.AreEqual(16, broad.Status);
            // ZVPC_ERROR_NOT_A_FILE_NAME: a path would match no process.
            Assert.AreEqual(26, Assert.Throws<ProcessControlException>(() =>
                ProcessControl.Count(new Selector { Name = "/opt/zvpc-cs/app" })).Status);
        }

        [Test]
        public void TextThatIsNotValidIsRefusedBeforeTheCall()
        {
            Assert.AreEqual(7, Assert.Throws<ProcessControlException>(() =>
                ProcessControl.Count(new Selector { Name = "zvpc-cs-\udc80" })).Status);
            Assert.AreEqual(3, Assert.Throws<ProcessControlException>(() =>
                ProcessControl.Count(new Selector())).Status);
        }
    }
}
