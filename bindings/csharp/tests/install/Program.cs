// A program of a user of the package: starts the program it is given, finds it by its name and
// folder, and closes it. Exits 0 when all of that went as it should.

using System;
using System.Diagnostics;
using System.IO;
using Zv.ProcessControl;

internal static class Program
{
    private static int Main(string[] arguments)
    {
        var program = arguments[0];
        var child = Process.Start(new ProcessStartInfo(program)
        {
            UseShellExecute = false,
            RedirectStandardInput = true,
            RedirectStandardOutput = true,
        });
        try
        {
            if (child.StandardOutput.ReadLine() != "ready")
            {
                Console.Error.WriteLine("the program did not start");
                return 1;
            }
            var selector = new Selector
            {
                Name = Path.GetFileName(program),
                Folder = Path.GetDirectoryName(program),
            };
            var found = ProcessControl.Find(selector);
            Console.WriteLine("found {0}", found.Count == 1 ? found[0].Pid.ToString() : "none");
            using (var records = new RestartList())
            {
                var report = ProcessControl.Close(selector, new CloseOptions
                {
                    Timeout = TimeSpan.FromSeconds(10),
                    Restart = records,
                });
                foreach (var closed in report.Processes)
                {
                    Console.WriteLine("{0} {1}", closed.Process.Pid, closed.Outcome);
                }
                var passed = found.Count == 1 && found[0].Pid == (uint)child.Id &&
                             report.Processes.Count == 1 &&
                             report.Processes[0].Outcome == "closed" && report.Running == 0;
                return passed ? 0 : 1;
            }
        }
        finally
        {
            if (!child.HasExited)
            {
                child.Kill();
            }
            child.WaitForExit();
        }
    }
}
