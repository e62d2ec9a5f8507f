// The domain configuration library over the platform file's domains and generations.
#include "domain_config.h"

#include <cstdlib>
#include <cstring>

#include "platform_file.h"
#include "program_platform.h"

using kelvara::DomainRecord;
using kelvara::Platform;
using kelvara::programPlatform;

domain_config_t *get_domain_config(int *count)
{
    const Platform *platform = programPlatform();
    if (count != nullptr)
        *count = 0;
    if (platform == nullptr || !platform->domains)
        return nullptr;
    const std::vector<DomainRecord> &domains = *platform->domains;
    // An empty configuration is still a configuration: allocate one record's room so that the
    // result is not null.
    std::size_t records = domains.empty() ? 1 : domains.size();
    auto *config = static_cast<domain_config_t *>(std::calloc(records, sizeof(domain_config_t)));
    if (config == nullptr)
        return nullptr;
    for (std::size_t i = 0; i < domains.size(); ++i) {
        // The loader keeps names within 255 bytes and lists within 209 numbers, so both fit
        // with their NUL and -1 ends.
        std::memcpy(config[i].dc_name, domains[i].name.data(), domains[i].name.size());
        std::size_t n = 0;
        for (int32_t board : domains[i].boards)
            config[i].dc_boards[n++] = board;
        config[i].dc_boards[n] = -1;
    }
    if (count != nullptr)
        *count = static_cast<int>(domains.size());
    return config;
}

int get_domain_gen(const char *domain_name)
{
    const Platform *platform = programPlatform();
    if (platform == nullptr || domain_name == nullptr)
        return DR_VER_UNKNOWN;
    auto generation = platform->generations.find(domain_name);
    if (generation != platform->generations.end())
        return generation->second;
    if (platform->domains)
        for (const DomainRecord &record : *platform->domains)
            if (record.name == domain_name)
                return DR_VER_NGDR;
    return DR_VER_UNKNOWN;
}

char *ADR_board_to_domain(int board)
{
    const Platform *platform = programPlatform();
    if (platform == nullptr || !platform->domains)
        return nullptr;
    for (const DomainRecord &record : *platform->domains)
        for (int32_t number : record.boards)
            if (number == board)
                return strdup(record.name.c_str());
    return nullptr;
}
