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
            var child = Start("zvpc-cs-find");
            var found = ProcessControl.Find(new Selector { Name = "zvpc-cs-find" });
            Assert.AreEqual(1, found.Count);
            Assert.AreEqual((uint)child.Id, found[0].Pid);
            Assert.AreEqual((uint)Process.GetCurrentProcess().Id, found[0].ParentPid);
            Assert.AreEqual(Path.Combine(folder, "zvpc-cs-find"), found[0].Path);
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

        // No service manager runs here to set them: a record as the library gives one, through
        // the binding's own reading of it.
        [TestCase(0x10u, true, false, false)]
        [TestCase(0x20u, false, true, false)]
        [TestCase(0x40u, false, false, true)]
        public void EachServiceFlagOfARecordSetsItsOwnProperty(uint flag, bool notStopped,
                                                               bool shared, bool transient)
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
                Assert.AreEqual(new[] { notStopped, shared, transient },
                                new[] { process.ServiceNotStopped, process.ServiceShared,
                                        process.ServiceTransient });
            }
            finally
            {
                Marshal.FreeHGlobal(record);
            }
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
