/*
 * Builds the shell's tree of contexts in code: each keyword is a node with a description, and
 * nodes that run something hold a command template with %NAME% placeholders. Argument nodes are
 * given the key under which they store the typed value (LINK_SPEED, IMAGE_FILENAME) so that the
 * placeholder of the same name can be filled in later. Each subtree is built in full by its own
 * function before it is attached, and BuildCommandTree hangs all of them, along with the settings
 * and help nodes, under the root. CompletionCandidates adjusts what the root's completion returns
 * before it goes to the line editor.
 */
#include "shell/CommandTree.h"

#include <algorithm>
#include <memory>

#include "shell/HelpTexts.h"
#include "shell/context/ArgumentContexts.h"

namespace vrk::ztk::shell {

namespace {

// A node with its description and, when given, its command (every built-in
// command runs through sudo).
template <typename Node = SingleTokenContext, typename... Args>
std::unique_ptr<Node> MakeNode(const std::string& name, const std::string& description,
                               const std::string& command = "", Args&&... args)
{
    // The arguments after the command are passed on to the Node constructor after the name, which
    // is how the device selection node receives its device string.
    auto node = std::make_unique<Node>(name, std::forward<Args>(args)...);
    node->SetDescription(description);
    // An empty command makes a grouping node that only leads to its children.
    if (!command.empty()) {
        node->SetCommandTemplate({command, true});
    }
    return node;
}

void Attach(Context& parent, std::unique_ptr<Context> child)
{
    // The name is read before the move, because child is empty once it has been moved into the
    // parent.
    const std::string name = child->Name();
    parent.AddChild(name, std::move(child));
}

std::unique_ptr<Context> SpeedNode(const std::string& name, const char* description, const std::string& command)
{
    // The speed argument is stored under LINK_SPEED, the key that the template's %LINK_SPEED% asks
    // for.
    auto node = MakeNode<LinkSpeedContext>(name, description, command);
    node->SetKey("LINK_SPEED");
    return node;
}

std::unique_ptr<Context> Balsa()
{
    auto balsa = MakeNode("balsa", "Exposing Balsa topology with all its components");
    Attach(*balsa, MakeNode("show", "Showing the relevant components", "ztk_shell_balsa"));
    return balsa;
}

std::unique_ptr<Context> Firmware()
{
    auto fw = MakeNode("fw", "Firmware manipulation routines");
    Attach(*fw, MakeNode("config-dump", "Dump device firmware configuration", "krxconfig -d %DEVICE_NAME% -e q"));
    Attach(*fw, MakeNode("crspace", "Dump device internal configuration", "dvkdump %DEVICE_NAME%"));
    auto info = MakeNode("info", "Dump device firmware characteristics", "kestrun -d %DEVICE_NAME% q");
    // "full" is attached to info while info is still owned here; after info is moved into fw, this
    // pointer can no longer be used.
    Attach(*info, MakeNode("full", "Dump detailed device firmware characteristics", "kestrun -d %DEVICE_NAME% q full"));
    Attach(*fw, std::move(info));
    Attach(*fw, MakeNode("reset", "Restart device driver", "krxfwreset -d %DEVICE_NAME% -y r"));

    auto update = MakeNode("update", "Burn device flash routines");
    // Its three templates share the one argument stored under IMAGE_FILENAME; each template string
    // is bounded by its own delimiter character, with a name between the first two delimiters, in
    // the form that MultiCommandByFileExtensionContext reads.
    auto fromFile = MakeNode<MultiCommandByFileExtensionContext>("from-file", help::kFirmwareUpdateFromFile);
    fromFile->SetKey("IMAGE_FILENAME");
    fromFile->AddCommandTemplate({"#bin#kestrun -d %DEVICE_NAME% -image %IMAGE_FILENAME% -y burn#", true});
    fromFile->AddCommandTemplate(
        {"~qfa~krxfwmanager -d %DEVICE_NAME% --image-file %IMAGE_FILENAME% --update~", true});
    fromFile->AddCommandTemplate({"^qfa2^kestrun -d %DEVICE_NAME% -image %IMAGE_FILENAME% burn^", true});
    Attach(*update, std::move(fromFile));
    Attach(*update, MakeNode("online", "Burn device flash with image fetched from Dastrion server",
                             "krxfwmanager -d %DEVICE_NAME% --online"));
    Attach(*fw, std::move(update));
    return fw;
}

std::unique_ptr<Context> Port()
{
    auto port = MakeNode("port", "Link manipulation routines");

    auto autonegotiation = MakeNode("autonegotiation", "Link speed related routines");
    auto on = MakeNode("on", "Configure link speed");
    // "speed" is used under on, under off, and directly under port; names only need to be unique
    // among the children of one parent.
    Attach(*on, SpeedNode("speed", help::kAutonegotiationOnSpeed, "krxlink -d %DEVICE_NAME% -s %LINK_SPEED%"));
    Attach(*autonegotiation, std::move(on));
    auto off = MakeNode("off", "Configure link speed");
    Attach(*off, SpeedNode("speed", help::kAutonegotiationOffSpeed,
                           "krxlink -d %DEVICE_NAME% --link_mode_force -s %LINK_SPEED%"));
    Attach(*autonegotiation, std::move(off));
    Attach(*port, std::move(autonegotiation));

    auto fec = MakeNode("fec", "Link Forward Error Correction (FEC) configuration routines");
    struct FecMode {
        const char* name;
        const char* code;
    };
    // Each mode produces one node whose description ends with the mode's name and whose command
    // ends with its short code; for example, "rs" runs the FEC command with RS.
    for (auto [name, code] : {FecMode{"auto", "AU"}, {"firecode", "FC"}, {"no-fec", "NF"}, {"rs", "RS"}}) {
        Attach(*fec, MakeNode(name, std::string("Set link Forward Error Correction (FEC) mode to ") + name,
                              std::string("krxlink -d %DEVICE_NAME% --fec ") + code));
    }
    Attach(*fec, MakeNode("show", "Show link Forward Error Correction (FEC) mode",
                          "krxlink -d %DEVICE_NAME% --show_fec"));
    Attach(*port, std::move(fec));

    Attach(*port, MakeNode("info", "Show link status", "krxlink -d %DEVICE_NAME%"));
    Attach(*port, SpeedNode("speed", help::kLinkSpeed, "krxlink -d %DEVICE_NAME% -s %LINK_SPEED%"));

    auto state = MakeNode("state", "Link state manupulation routines");
    Attach(*state, MakeNode("down", "Change link state to DOWN", "krxlink -d %DEVICE_NAME% --port_state DN"));
    Attach(*state, MakeNode("up", "Change link state to UP", "krxlink -d %DEVICE_NAME% --port_state UP"));
    Attach(*state, MakeNode("toggle", "Reset link state", "krxlink -d %DEVICE_NAME% --port_state TG"));
    Attach(*port, std::move(state));

    auto type = MakeNode("type", "Link type configuration routines");
    Attach(*type, MakeNode("eth", "Set ethernet link type", "krxconfig -d %DEVICE_NAME% s LINK_TYPE_P1=ETH"));
    Attach(*type, MakeNode("ib", "Set infiniband link type", "krxconfig -d %DEVICE_NAME% s LINK_TYPE_P1=IB"));
    Attach(*port, std::move(type));
    return port;
}

}  // namespace

void BuildCommandTree(SingleTokenContext& root, std::string& device)
{
    root.SetDescription(help::kIntroduction);
    Attach(root, Balsa());
    Attach(root, Firmware());
    Attach(root, Port());
    auto set = MakeNode(".set", "The '.set'-command intends to tweak various shell settings.");
    // The empty command leaves the node without a template, and device is passed by reference into
    // the node, which is why it must outlive the tree.
    Attach(*set, MakeNode<DeviceSelectionContext>("device", help::kDeviceSelection, "", device));
    Attach(root, std::move(set));
    // The help node keeps a reference to root, so it is created only after all the other children
    // are in place.
    Attach(root, std::make_unique<ContextHelpContext>(".help", root));
}

std::vector<std::string> CompletionCandidates(Context& root, const std::string& text)
{
    std::vector<std::string> candidates = root.Complete(text);
    // For example, a lone "fw" becomes "fw ", a lone "dir/" stays as it is, and a lone empty
    // candidate becomes a single blank.
    if (candidates.size() == 1) {
        if (candidates.front().empty() || candidates.front().back() != '/') {
            candidates.front() += ' ';
        }
    } else {
        // Several candidates are sorted, because the order they come back in from Complete is what
        // the line editor would list.
        std::sort(candidates.begin(), candidates.end());
    }
    return candidates;
}

}  // namespace vrk::ztk::shell
