/*
 * Turns the command line into one command and ends the process with its status. The parser writes
 * the shared flags into the start-up record, from which the commands later load their
 * configuration. The same record carries the service context and the wait group that link the
 * signal watcher to the running service, so both are filled in before the watcher starts. After
 * parsing, the first matching branch runs, and each branch exits.
 */
#include "cmd/root.h"

#include <CLI/CLI.hpp>

#include <iostream>

#include "cmd/commands.h"
#include "cmd/signals.h"
#include "core/exit.h"
#include "instr/sentry/sentry.h"

namespace vq::cmd {

Startup& startup() {
    static auto* s = new Startup();  // lives until _Exit: detached threads hold references
    return *s;
}

void cancelService() {
    // The function is empty until Execute stores it, and calling an empty one would throw.
    if (startup().cancelContext) startup().cancelContext();
    if (instr::sentry::ClientConfigured()) instr::sentry::Flush(std::chrono::seconds(5));
}

void failService() {
    // Set before the cancel: `run` reads the flag once the cancelled service has wound down, and
    // would otherwise be able to leave with status 0.
    startup().failed = true;
    cancelService();
}

namespace {

[[noreturn]] void commandError(const std::string& message, const std::string& usage) {
    std::cerr << "Error: " << message << "\n" << usage;
    std::cerr.flush();
    core::Exit(1);
}

}  // namespace

void Execute(int argc, char** argv) {
    installSignalHandlers();

    CLI::App app{"brask quarantine component", "ve-quarantine"};
    app.set_help_flag("-h,--help", "help for ve-quarantine");
    app.fallthrough();  // the root's flags are valid for every command
    auto& st = startup();
    app.add_option("--config", st.configFlag, "path to the config file");
    app.add_option("--env-file", st.envFileFlag,
                   "path to the env file, which contains values to override corresponding ones from the config file");

    auto* run = app.add_subcommand("run", "quarantine component");
    run->footer("runs quarantine component");

    // The parser keeps references to this and the other option variables, so they must outlive the
    // parse call.
    bool dryRun = false;
    auto* release = app.add_subcommand("release", "bulk release");
    release->footer("bulk release of ALL quarantined emails");
    release->add_flag("--dry-run", dryRun, "dry run the release");

    std::string dir = ".", name = "quarantine", extension = "json";
    auto* buildConfig = app.add_subcommand("build-config", "");
    buildConfig->footer(
        "\nBuild the config and print in to the stdout or dump in the file,\nSupported extensions: yaml, yml, json, env\n");
    buildConfig->add_option("--dir", dir, "name of the directory, where to save file")->capture_default_str();
    buildConfig->add_option("--name", name, "file name, without file extension, to which save the config")
        ->capture_default_str();
    buildConfig->add_option("--extension", extension, "to which extension dump the config")->capture_default_str();

    auto* version = app.add_subcommand("version", "full version of BRASK Quarantine component");

    std::vector<std::string> helpTopic;
    auto* help = app.add_subcommand("help", "Help about any command");
    help->add_option("command", helpTopic);

    // Start-up objects and the program-wide signal watcher, before the command line is parsed.
    auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
    // Stored before the watcher starts, because cancelService reads cancelContext from the shared
    // record.
    st.serviceContext = ctx;
    st.cancelContext = cancel;
    // Counted before the watcher starts, so that a wait on the group cannot miss it.
    st.processesWaitGroup.Add(1);
    // The watcher gets cancelService instead of the bare cancel, so a stop through it also flushes
    // crash reports.
    signalHandler(st.serviceContext, cancelService, st.processesWaitGroup,
                  SignalWatcherOptions{.onSignal = removeAPISocketOnStop});

    // Cobra's wording for a command that does not exist.
    if (argc > 1 && argv[1][0] != '-') {
        // Only a first argument without a leading dash is checked here: "relese" ends with this
        // message, while "--config x relese" is left to the parser.
        std::string first = argv[1];
        if (first != "run" && first != "release" && first != "build-config" && first != "version" && first != "help")
            commandError("unknown command \"" + first + "\" for \"ve-quarantine\"",
                         "Run 've-quarantine --help' for usage.\n");
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        // CLI11's help request is itself a ParseError, so this handler must come before the
        // general one, or --help would end with status 1.
        std::cout << app.help();
        core::Exit(0);
    } catch (const CLI::ParseError& e) {
        // The usage shown is that of the last subcommand the parser reached, or the root's if it
        // reached none.
        CLI::App* failing = &app;
        for (auto* sub : app.get_subcommands())
            if (sub->parsed()) failing = sub;
        commandError(e.what(), failing->help());
    }

    if (run->parsed()) runCommand();
    if (version->parsed()) {
        versionCommand();
        core::Exit(0);
    }
    if (buildConfig->parsed()) buildConfigCommand(dir, name, extension);
    if (release->parsed()) {
        // Empty text means that the command ran through. E-mails that could not be released are
        // only listed in its output, so the status is still 0.
        std::string err = releaseCommand(dryRun);
        if (!err.empty()) commandError(err, release->help());
        core::Exit(0);
    }
    if (help->parsed()) {
        CLI::App* topic = &app;
        if (!helpTopic.empty()) {
            try {
                topic = app.get_subcommand(helpTopic.front());
            } catch (const CLI::OptionNotFound&) {
                // An unknown topic is answered on stdout with status 0, unlike an unknown command.
                std::cout << "Unknown help topic " << core::Quote(helpTopic.front()) << ".  Run 've-quarantine --help'.\n";
                core::Exit(0);
            }
        }
        std::cout << topic->help();
        core::Exit(0);
    }
    // Reached when no subcommand was given, for example with --config alone.
    std::cout << app.help();
    core::Exit(0);
}

}  // namespace vq::cmd
